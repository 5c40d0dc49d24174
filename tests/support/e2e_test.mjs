// node:test for the end-to-end files, with a bound on each test: a test that hangs fails on its own,
// naming what it was still waiting for (a WebDriver command, a process, a server closing), and the
// file goes on with its next test instead of the whole file running into the runner's limit.
import * as nodeTest from 'node:test';
import { describeWaiting } from './waiting.mjs';

export const { before, after, describe } = nodeTest;

const TEST_LIMIT_MS = 150_000;

export function test(name, ...rest) {
  const fn = rest.pop();
  const options = rest[0] ?? {};
  const limit = options.timeout ?? TEST_LIMIT_MS;
  return nodeTest.test(name, { ...options, timeout: limit + 10_000 }, async (t) => {
    let timer;
    const expired = new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`no end after ${limit / 1000} s; waiting for: ${describeWaiting()}`)), limit);
    });
    try {
      return await Promise.race([fn(t), expired]);
    } finally {
      clearTimeout(timer);
    }
  });
}
