// What the running end-to-end tests are waiting for, so a test that never ends can say what held it.
const waiting = new Set();

// Notes `what` as waited for until `promise` settles; answers what the promise answers.
export async function waitingFor(what, promise) {
  const entry = { what, since: Date.now() };
  waiting.add(entry);
  try {
    return await promise;
  } finally {
    waiting.delete(entry);
  }
}

// Each wait still open, oldest first, with its age.
export function describeWaiting() {
  if (waiting.size === 0) return 'nothing noted';
  const now = Date.now();
  return [...waiting].map((e) => `${e.what} (${((now - e.since) / 1000).toFixed(1)} s)`).join('; ');
}
