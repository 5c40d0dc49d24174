// A default handler for web and mail addresses that records each argument it is given, for
// the agent's XDG_DATA_HOME and XDG_CONFIG_HOME.
import { mkdirSync, writeFileSync, readFileSync, existsSync, chmodSync } from 'node:fs';
import { join } from 'node:path';

export function recordingHandler(root) {
  const data = join(root, 'data');
  const config = join(root, 'config');
  const record = join(root, 'opened.args');
  mkdirSync(join(data, 'applications'), { recursive: true });
  mkdirSync(config, { recursive: true });
  const script = join(root, 'record-open.sh');
  writeFileSync(script, `#!/bin/sh\nfor a in "$@"; do printf '%s\\0' "$a"; done >> '${record}'\n`);
  chmodSync(script, 0o755);
  writeFileSync(join(data, 'applications', 'record-open.desktop'),
    `[Desktop Entry]\nType=Application\nName=Record\nExec=${script} %u\nMimeType=x-scheme-handler/https;x-scheme-handler/mailto;\n`);
  writeFileSync(join(config, 'mimeapps.list'),
    '[Default Applications]\nx-scheme-handler/https=record-open.desktop\nx-scheme-handler/mailto=record-open.desktop\n');
  return {
    data,
    config,
    record,
    canary: join(root, 'canary'),
    // The arguments the handler was started with so far.
    opened: () => (existsSync(record) ? readFileSync(record, 'utf8').split('\0').slice(0, -1) : []),
  };
}
