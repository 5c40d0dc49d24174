// Bridge round trips from the real page of the real agent, driven through WebKitWebDriver.
// Needs an agent built with -DBRENZO_BENCH_RAW_BRIDGE=ON (bench/run does that): the raw
// WebKit reply from an empty handler is measured beside our bridge in the same page.
// Usage: BRENZO_AGENT=<agent> node bench/bridge.mjs   (under Xvfb and a session bus)
import { startAgent } from '../tests/support/webdriver.mjs';

const ROUNDS = Number(process.env.BENCH_ROUNDS ?? 21);
const BLOCK = Number(process.env.BENCH_BLOCK ?? 200);
const REQUEUE = 1000;

// The page's timer is coarse (1 ms here), so calls are timed in blocks; raw and bridge blocks alternate
// so both see the same machine load.
const roundTrips = `
  const raw = window.webkit.messageHandlers.brenzoRawBench;
  const bridge = window.webkit.messageHandlers.brenzo;
  if (!raw) return done({error: 'this agent was built without BRENZO_BENCH_RAW_BRIDGE'});
  const count = JSON.stringify({cmd: 'pending_activity_count', args: {}});
  const rounds = arguments[0], block = arguments[1];
  const rawBlocks = [], bridgeBlocks = [];
  (async () => {
    for (let i = 0; i < 200; i++) { await raw.postMessage(''); JSON.parse(await bridge.postMessage(count)); }
    for (let r = 0; r < rounds; r++) {
      let t = performance.now();
      for (let i = 0; i < block; i++) await raw.postMessage('');
      rawBlocks.push((performance.now() - t) / block);
      t = performance.now();
      for (let i = 0; i < block; i++) {
        const a = JSON.parse(await bridge.postMessage(count));
        if (!('ok' in a)) throw new Error(JSON.stringify(a));
      }
      bridgeBlocks.push((performance.now() - t) / block);
    }
    return {rawBlocks, bridgeBlocks};
  })().then(done, (e) => done({error: String(e)}));`;

// A failed upload puts its batch back one record at a time, as the upload loop does.
const requeue = `
  const bridge = window.webkit.messageHandlers.brenzo;
  const call = async (cmd, args) => JSON.parse(await bridge.postMessage(JSON.stringify({cmd, args})));
  const n = arguments[0];
  (async () => {
    for (let i = 0; i < n; i++) {
      await call('push_activity', {event: {event_type: 'app_usage', app_name: 'Visual Studio Code',
        window_title: 'main.cpp - agent - Visual Studio Code', url: null, duration_seconds: 10,
        timestamp: '2026-12-13T14:03:05.123Z', metadata: {repetitive_input: false, no_app_switch: false,
        mouse_no_clicks: false, details: []}}});
    }
    const batch = (await call('drain_activities', {})).ok;
    const t = performance.now();
    for (const event of batch) await call('push_activity', {event});
    const total = performance.now() - t;
    const pending = (await call('pending_activity_count', {})).ok;
    await call('drain_activities', {});
    return {total, pending};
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
  const ratio = ours / raw;
  console.log(`bridge round trip (pending_activity_count), median of ${ROUNDS} blocks of ${BLOCK} sequential calls:`);
  console.log(`  raw WebKit reply, empty handler: ${us(raw)} per call`);
  console.log(`  our bridge:                      ${us(ours)} per call`);
  console.log(`  ratio ${ratio.toFixed(2)} (goal <= 1.20: ${ratio <= 1.2 ? 'met' : 'NOT met'}); our overhead ${us(ours - raw)} per call`);

  const rq = await s.run(requeue, REQUEUE);
  if (rq.error) throw new Error(rq.error);
  console.log(`re-queue of a failed batch of ${REQUEUE} records, one push_activity call each:`);
  console.log(`  total ${rq.total.toFixed(1)} ms (${us(rq.total / REQUEUE)} per record); queue afterwards ${rq.pending}`);
} finally {
  await s.close();
}
