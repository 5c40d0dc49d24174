// A private desktop session bus for the end-to-end tests of the tray, the guards and the
// desktop plugins: a StatusNotifierItem host (status-notifier-watcher) and the notification
// daemon of python-dbusmock, plus helpers that read and click the tray menu over
// com.canonical.dbusmenu the way a tray host does.
import { spawn, execFile } from 'node:child_process';
import { mkdtempSync, readFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { promisify } from 'node:util';
import { AGENT, running } from './webdriver.mjs';

export { childPids } from './webdriver.mjs';

const run = promisify(execFile);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The helper built beside the agent that closes a window as a window manager would.
export const WM_DELETE = join(dirname(AGENT), 'tray_wm_delete');

async function until(what, fn, timeoutMs = 15000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn().catch(() => undefined);
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

export class DesktopBus {
  static async start({ trayHost = true, notifications = true } = {}) {
    const bus = new DesktopBus();
    bus.dir = mkdtempSync(join(tmpdir(), 'brenzo-desktop-'));
    bus.notifyLog = join(bus.dir, 'notify.log');
    bus.daemon = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1'], { stdio: ['ignore', 'pipe', 'ignore'] });
    bus.address = await new Promise((resolve, reject) => {
      let out = '';
      const timer = setTimeout(() => reject(new Error('dbus-daemon gave no address')), 15000);
      bus.daemon.stdout.on('data', (d) => {
        out += d;
        const line = out.split('\n')[0];
        if (out.includes('\n')) {
          clearTimeout(timer);
          resolve(line.trim());
        }
      });
    });
    bus.env = { ...process.env, DBUS_SESSION_BUS_ADDRESS: bus.address };
    bus.children = [bus.daemon];
    if (trayHost) {
      bus.children.push(spawn('status-notifier-watcher', [], { env: bus.env, stdio: 'ignore' }));
      await until('the tray host', () => bus.hasName('org.kde.StatusNotifierWatcher'));
    }
    if (notifications) {
      bus.children.push(
        spawn('/usr/bin/python3', ['-m', 'dbusmock', '--session', '--template', 'notification_daemon', '-l', bus.notifyLog], {
          env: bus.env,
          stdio: 'ignore',
        }),
      );
      await until('the notification daemon', () => bus.hasName('org.freedesktop.Notifications'));
    }
    return bus;
  }

  async gdbus(...args) {
    const { stdout } = await run('gdbus', ['call', '--session', ...args], { env: this.env, timeout: 10000 });
    return stdout.trim();
  }

  async hasName(name) {
    const out = await this.gdbus('--dest', 'org.freedesktop.DBus', '--object-path', '/org/freedesktop/DBus', '--method',
      'org.freedesktop.DBus.NameHasOwner', name);
    return out.includes('true');
  }

  // The Notify calls the daemon received: [{app, summary, body, actions, timeout}].
  notifications() {
    if (!existsSync(this.notifyLog)) return [];
    const calls = [];
    for (const line of readFileSync(this.notifyLog, 'utf8').split('\n')) {
      const m = line.match(/^\S+ Notify "(.*?)" \d+ "(.*?)" "(.*?)" "(.*?)" (\[.*?\]) \{.*\} (-?\d+)$/);
      if (m) calls.push({ app: m[1], icon: m[2], summary: m[3], body: m[4], actions: m[5], timeout: Number(m[6]) });
    }
    return calls;
  }

  // The registered tray item: its bus name and object path, and its menu's path.
  async trayItem(timeoutMs = 20000) {
    return until('a registered tray item', async () => {
      const reg = await this.gdbus('--dest', 'org.kde.StatusNotifierWatcher', '--object-path', '/StatusNotifierWatcher',
        '--method', 'org.freedesktop.DBus.Properties.Get', 'org.kde.StatusNotifierWatcher', 'RegisteredStatusNotifierItems');
      const names = [...reg.matchAll(/'([^']+)'/g)].map((m) => m[1]);
      if (names.length !== 1) return undefined;
      let [bus, path] = names[0].includes('/') ? [names[0].slice(0, names[0].indexOf('/')), names[0].slice(names[0].indexOf('/'))] : [names[0], ''];
      if (!path) {
        // This host keeps only the bus name; the item's object is found by introspection.
        const { stdout } = await run('gdbus', ['introspect', '--session', '--dest', bus, '--object-path', '/', '--recurse'], {
          env: this.env,
          timeout: 10000,
        });
        let current = '';
        for (const line of stdout.split('\n')) {
          const node = line.match(/^\s*node (\/\S*) \{/);
          if (node) current = node[1];
          if (line.includes('interface org.kde.StatusNotifierItem {')) path = current;
        }
      }
      if (!path) return undefined;
      const menu = await this.gdbus('--dest', bus, '--object-path', path, '--method', 'org.freedesktop.DBus.Properties.Get',
        'org.kde.StatusNotifierItem', 'Menu');
      const menuPath = menu.match(/objectpath '([^']+)'/)?.[1];
      return menuPath ? { bus, path, menuPath } : undefined;
    }, timeoutMs);
  }

  // The menu's top-level entries in order: [{id, label, type}].
  async trayMenu(item) {
    const layout = await this.gdbus('--dest', item.bus, '--object-path', item.menuPath, '--method',
      'com.canonical.dbusmenu.GetLayout', '--', '0', '-1', '[]');
    const entries = [];
    for (const m of layout.matchAll(/<\((\d+), \{([^}]*)\}, (?:@av )?\[[^\]]*\]\)>/g)) {
      const props = m[2];
      if (props.includes("'visible': <false>")) continue;
      entries.push({
        id: Number(m[1]),
        label: props.match(/'label': <'([^']*)'>/)?.[1],
        type: props.match(/'type': <'([^']*)'>/)?.[1] ?? 'standard',
      });
    }
    return entries;
  }

  // Chooses the entry with that label, as a click in the tray host would. With mayEnd, the
  // entry may end the agent before it answers the click, which the caller then checks itself.
  async clickTray(item, label, { mayEnd = false } = {}) {
    const entry = (await this.trayMenu(item)).find((e) => e.label === label);
    if (!entry) throw new Error(`no tray entry ${label}`);
    try {
      await this.gdbus('--dest', item.bus, '--object-path', item.menuPath, '--method', 'com.canonical.dbusmenu.Event',
        String(entry.id), 'clicked', '<0>', '0');
    } catch (e) {
      if (!mayEnd || !/NoReply|disconnected|ServiceUnknown|UnknownObject/.test(String(e))) throw e;
    }
  }

  stop() {
    for (const c of this.children.reverse()) c.kill();
  }
}

// True once the process is gone (or a zombie waiting for its parent).
export const processEnded = (pid) => !running(pid);

export { until, sleep };
