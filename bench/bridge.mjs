// Bridge round trips from the real page of the real agent, driven through WebKitWebDriver.
// Needs an agent built with -DBRENZO_BENCH_RAW_BRIDGE=ON (bench/run does that): the raw
// WebKit reply from an empty handler is measured beside our bridge in the same page.
// Then a 1 MB message of 100,000 keys, stored and read back through the store plugin, with
// the longest time the GUI thread was held meanwhile.
// Usage: BRENZO_AGENT=<agent> node bench/bridge.mjs   (under Xvfb and a session bus)
import { startAgent } from '../tests/support/webdriver.mjs';

const ROUNDS = Number(process.env.BENCH_ROUNDS ?? 21);
const BLOCK = Number(process.env.BENCH_BLOCK ?? 200);
// A day offline: the largest batch the queue can hand out.
const REQUEUE = 20000;
const REQUEUE_ROUNDS = Number(process.env.BENCH_REQUEUE_ROUNDS ?? 5);

// The page's timer is coarse (1 ms here), so calls are timed in blocks; raw and bridge blocks alternate
// so both see the same machine load.
const roundTrips = `
  const raw = window.webkit.messageHandlers.brenzoRawBench;
  const bridge = window.webkit.messageHandlers.brenzo;
  if (!raw) return done({error: 'this agent was built without BRENZO_BENCH_RAW_BRIDGE'});
  const count = JSON.stringify({cmd: 'pending_activity_count', args: {}});
  const tracking = JSON.stringify({cmd: 'is_tracking_active', args: {}});
  const rounds = arguments[0], block = arguments[1];
  const rawBlocks = [], bridgeBlocks = [], trackingBlocks = [];
  const ours = async (message, blocks) => {
    const t = performance.now();
    for (let i = 0; i < block; i++) {
      const a = JSON.parse(await bridge.postMessage(message));
      if (!('ok' in a)) throw new Error(JSON.stringify(a));
    }
    blocks.push((performance.now() - t) / block);
  };
  (async () => {
    for (let i = 0; i < 200; i++) { await raw.postMessage(''); JSON.parse(await bridge.postMessage(count)); }
    for (let r = 0; r < rounds; r++) {
      const t = performance.now();
      for (let i = 0; i < block; i++) await raw.postMessage('');
      rawBlocks.push((performance.now() - t) / block);
      await ours(count, bridgeBlocks);
      await ours(tracking, trackingBlocks);
    }
    return {rawBlocks, bridgeBlocks, trackingBlocks};
  })().then(done, (e) => done({error: String(e)}));`;

// A failed upload puts its batch back: the records were taken under a batch number and stay in
// the queue's file, and one settle_activity_batch call puts them all back at the queue's end.
// Each round: n records pushed, taken as a batch, then put back (timed); then, for comparison,
// the same records drained and pushed back one call each, as the page did before (timed).
const requeue = `
  const bridge = window.webkit.messageHandlers.brenzo;
  const call = async (cmd, args) => JSON.parse(await bridge.postMessage(JSON.stringify({cmd, args})));
  const [n, r] = [arguments[0], arguments[1]];
  (async () => {
    const out = {take: [], back: [], pending: [], pushes: []};
    {
      for (let i = 0; i < n; i++) {
        await call('push_activity', {event: {event_type: 'app_usage', app_name: 'Visual Studio Code',
          window_title: 'main.cpp - agent - Visual Studio Code', url: null, duration_seconds: 10,
          timestamp: '2026-12-13T14:03:05.123Z', metadata: {repetitive_input: false, no_app_switch: false,
          mouse_no_clicks: false, details: []}}});
      }
      let t = performance.now();
      const batch = await call('drain_activities', {batch: 1000 + r});
      out.take.push(performance.now() - t);
      if (batch.ok.length !== n) throw new Error('took ' + batch.ok.length);
      t = performance.now();
      const back = await call('settle_activity_batch', {batch: 1000 + r, fate: 'returned'});
      out.back.push(performance.now() - t);
      out.pending.push(back.ok);
      // The way the page put a batch back before: one push_activity call per record.
      const records = (await call('drain_activities', {})).ok;
      t = performance.now();
      for (const event of records) await call('push_activity', {event});
      out.pushes.push(performance.now() - t);
      await call('drain_activities', {});
    }
    return out;
  })().then(done, (e) => done({error: String(e)}));`;

// A 1 MB setting of 100,000 keys, as a server's sign-in answer could carry it, stored with
// plugin:store|set and read back with plugin:store|get. The raw handler of benchmark builds
// answers "gui-lag" with the longest gap between ticks of a 1 ms timer on the GUI thread since
// it was last asked: how long the GUI thread was held while each call was handled.
const wide = `
  const raw = window.webkit.messageHandlers.brenzoRawBench;
  const bridge = window.webkit.messageHandlers.brenzo;
  const call = async (cmd, args) => JSON.parse(await bridge.postMessage(JSON.stringify({cmd, args})));
  const lag = async () => Number(await raw.postMessage('gui-lag')) / 1000;
  const rounds = arguments[0];
  (async () => {
    const value = {};
    for (let i = 0; i < 100000; i++) value['k' + i] = i % 10;
    const rid = (await call('plugin:store|load', {path: 'bench-wide.json'})).ok;
    const setText = JSON.stringify({cmd: 'plugin:store|set', args: {rid, key: 'settings', value}});
    const getText = JSON.stringify({cmd: 'plugin:store|get', args: {rid, key: 'settings'}});
    const out = {bytes: setText.length, set: [], get: [], lagSet: [], lagGet: [], lagIdle: []};
    for (let r = 0; r < rounds; r++) {
      await lag();
      await new Promise((res) => setTimeout(res, 300));  // the store's save of the last round is done
      out.lagIdle.push(await lag());
      let t = performance.now();
      const set = JSON.parse(await bridge.postMessage(setText));
      out.set.push(performance.now() - t);
      out.lagSet.push(await lag());
      if (!('ok' in set)) throw new Error(JSON.stringify(set));
      t = performance.now();
      const reply = await bridge.postMessage(getText);
      out.get.push(performance.now() - t);
      out.lagGet.push(await lag());
      if (Object.keys(JSON.parse(reply).ok[0]).length !== 100000) throw new Error('the setting came back incomplete');
    }
    await call('plugin:store|delete', {rid, key: 'settings'});
    return out;
  })().then(done, (e) => done({error: String(e)}));`;

const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];
const us = (ms) => `${(ms * 1000).toFixed(1)} µs`;

const s = await startAgent();
try {
  await s.waitFor(`document.readyState === 'complete' && location.href.startsWith('agent://localhost/')`);
  const rt = await s.run(roundTrips, ROUNDS, BLOCK);
  if (rt.error) throw new Error(rt.error);
  const raw = median(rt.rawBlocks);
  const ours = median(rt.bridgeBlocks);
  // Each bridge block against the raw block just before it, so that a change of the machine's
  // load between rounds does not count as the bridge's cost.
  const ratio = median(rt.bridgeBlocks.map((b, i) => b / rt.rawBlocks[i]));
  console.log(`bridge round trip (pending_activity_count), median of ${ROUNDS} blocks of ${BLOCK} sequential calls:`);
  console.log(`  raw WebKit reply, empty handler: ${us(raw)} per call`);
  console.log(`  our bridge:                      ${us(ours)} per call`);
  console.log(`  ratio ${ratio.toFixed(2)}, median of the rounds' ratios (goal <= 1.20: ${ratio <= 1.2 ? 'met' : 'NOT met'}); our overhead ${us(ours - raw)} per call`);
  // The same bridge with a command that does not read the queue file: what that read costs.
  const tracking = median(rt.trackingBlocks);
  const trackingRatio = median(rt.trackingBlocks.map((b, i) => b / rt.rawBlocks[i]));
  console.log(`  is_tracking_active (no file read): ${us(tracking)} per call, ratio ${trackingRatio.toFixed(2)}`);

  // One round per script: a round takes a good part of the driver's 30 s limit on a script.
  const rq = {take: [], back: [], pending: [], pushes: []};
  for (let r = 0; r < REQUEUE_ROUNDS; r++) {
    const round = await s.run(requeue, REQUEUE, r);
    if (round.error) throw new Error(round.error);
    for (const k of Object.keys(rq)) rq[k].push(...round[k]);
  }
  console.log(`a failed batch of ${REQUEUE} records put back through the bridge, median of ${REQUEUE_ROUNDS}:`);
  console.log(`  taken as a batch (drain_activities with its number): ${median(rq.take).toFixed(1)} ms`);
  console.log(`  put back (one settle_activity_batch call): ${median(rq.back).toFixed(1)} ms (runs: ${rq.back.map((x) => x.toFixed(0)).join(', ')}); queue afterwards ${rq.pending.join(', ')}`);
  console.log(`  before, one push_activity call per record: ${median(rq.pushes).toFixed(0)} ms (runs: ${rq.pushes.map((x) => x.toFixed(0)).join(', ')})`);

  const WIDE_ROUNDS = Number(process.env.BENCH_WIDE_ROUNDS ?? 7);
  if (WIDE_ROUNDS > 0) {
    const w = await s.run(wide, WIDE_ROUNDS);
    if (w.error) throw new Error(w.error);
    const ms = (v) => `${v.toFixed(1)} ms`;
    console.log(`a ${(w.bytes / 1e6).toFixed(2)} MB message of 100,000 keys, median of ${WIDE_ROUNDS}:`);
    console.log(`  plugin:store|set round trip ${ms(median(w.set))}; plugin:store|get (the same 1 MB back) ${ms(median(w.get))}`);
    const mb = w.bytes / 1e6;
    console.log(`  GUI thread held at most: ${ms(median(w.lagSet))} during the set (${ms(median(w.lagSet) / mb)} per MB), ` +
      `${ms(median(w.lagGet))} during the get (${ms(median(w.lagGet) / mb)} per MB); ${ms(median(w.lagIdle))} idle, for comparison`);
  }
} finally {
  await s.close();
}
