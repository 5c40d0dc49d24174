// A signed-in agent that is tracking, against the test organisation server, for the benchmarks
// that watch it over minutes (CPU, soak). An X window made active the way a window manager
// would, so every sample has a window to record.
import { rmSync } from 'node:fs';
import { OrgServer } from '../tests/support/org-server.mjs';
import { activeWindow, click, find, signIn, startPage } from '../tests/support/flows.mjs';
import { agentProcess } from './proc.mjs';

// `config` goes over the server's defaults; `prepare(server)` may queue answers first.
export async function startTracking(config, prepare = () => {}) {
  const server = new OrgServer();
  Object.assign(server.config, config);
  prepare(server);
  await server.listen();
  const window = await activeWindow('firefox', 'Install guide https://docs.example.org/guide - Mozilla Firefox');
  const s = await startPage();
  await signIn(s, server);
  await click(s, 'button[aria-label="Start tracking"]');
  await find(s, 'button[aria-label="Stop tracking"]');
  const agent = agentProcess(s);
  return {
    server,
    session: s,
    agent,
    // Hides the window to the tray the way the close dialog's "Minimize to tray" does.
    hide: () => s.invoke('plugin:window|hide', { label: 'main' }),
    async stop() {
      await s.close();
      await window.close();
      await server.close();
      rmSync(s.home, { recursive: true, force: true });
    },
  };
}
