// The page's key-value store in the real agent: calls made without waiting for each other take
// effect in the order made, wide values among them, and the last changes before the window
// closes are on disk once the agent has ended.
import { test } from '../support/e2e_test.mjs';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { startAgent, spawnAgent } from '../support/webdriver.mjs';
import { sleep } from '../support/tray_desktop.mjs';

const PAGE_READY = `document.readyState === 'complete' && location.href.startsWith('agent://localhost/')
  && document.querySelector('#root')?.children.length > 0`;
const dataFile = (home, name) => join(home, 'data', 'com.brenzo.desktop-agent', name);

test('a burst of store calls not waited for takes effect in the order made', async () => {
  const s = await startAgent();
  try {
    await s.waitFor(PAGE_READY, 30000);
    const r = await s.run(`
      const bridge = window.webkit.messageHandlers.brenzo;
      const call = (cmd, args) => bridge.postMessage(JSON.stringify({cmd, args})).then((t) => JSON.parse(t));
      // Every fourth value is 40,000 keys wide: its message is read on a worker and its value
      // takes far longer to keep than the small calls that follow it.
      const value = (i) => {
        const v = {n: i};
        if (i % 4 === 0) for (let k = 0; k < 40000; k++) v['k' + k] = i;
        return v;
      };
      (async () => {
        const rid = (await call('plugin:store|load', {path: 'burst.json'})).ok;
        const calls = [];
        let last = null;
        for (let i = 0; i < 40; i++) {
          calls.push([call('plugin:store|set', {rid, key: 'k', value: value(i)}), null]);
          last = value(i);
          if (i % 3 === 2) {
            calls.push([call('plugin:store|delete', {rid, key: 'k'}), true]);
            calls.push([call('plugin:store|delete', {rid, key: 'k'}), false]);
            last = null;
          }
          calls.push([call('plugin:store|has', {rid, key: 'k'}), last !== null]);
          calls.push([call('plugin:store|get', {rid, key: 'k'}), [last, last !== null]]);
        }
        const wrong = [];
        for (const [i, [pending, expected]] of calls.entries()) {
          const answer = await pending;
          if (JSON.stringify(answer) !== JSON.stringify({ok: expected})) wrong.push(i + ': ' + JSON.stringify(answer).slice(0, 120));
        }
        return {calls: calls.length, wrong};
      })().then(done, (e) => done({error: String(e)}));`);
    assert.deepEqual(r, { calls: 146, wrong: [] });
  } finally {
    await s.close();
  }
});

test("the store's last changes before the page closes the window are written, a wide one still being read among them", async () => {
  const agent = await spawnAgent();
  let s;
  try {
    s = await agent.attach();
    await s.waitFor(PAGE_READY, 30000);
    // Nothing is waited for: the window closes with the calls just made, and tracking is off,
    // so the agent ends. The last value is wide: its message is still being read on a worker
    // when the window closes.
    await s.cmd('POST', '/execute/async', {
      script: `
        const done = arguments[arguments.length - 1];
        const bridge = window.webkit.messageHandlers.brenzo;
        const call = (cmd, args) => bridge.postMessage(JSON.stringify({cmd, args})).then((t) => JSON.parse(t));
        call('plugin:store|load', {path: 'exit-save.json'}).then(({ok: rid}) => {
          for (let i = 0; i < 50; i++) call('plugin:store|set', {rid, key: 'count', value: i});
          call('plugin:store|set', {rid, key: 'lastLogin', value: {email: 'worker@company.test'}});
          call('plugin:store|delete', {rid, key: 'count'});
          call('plugin:store|set', {rid, key: 'themeMode', value: 'dark'});
          const wide = {};
          for (let k = 0; k < 40000; k++) wide['s' + k] = k;
          call('plugin:store|set', {rid, key: 'settings', value: wide});
          window.close();
          done(true);
        });`,
      args: [],
    }).catch(() => {}); // the window may go before the script's answer does
    const result = await Promise.race([agent.exited, sleep(30000).then(() => 'still running')]);
    assert.deepEqual(result, { code: 0, signal: null }, agent.stderr());
    const { settings, ...rest } = JSON.parse(readFileSync(dataFile(agent.home, 'exit-save.json'), 'utf8'));
    assert.deepEqual(rest, { lastLogin: { email: 'worker@company.test' }, themeMode: 'dark' });
    assert.equal(Object.keys(settings ?? {}).length, 40000, 'the wide value was written');
    assert.equal(settings.s39999, 39999);
  } finally {
    await s?.close();
    agent.proc.kill('SIGKILL');
    await agent.exited;
  }
});
