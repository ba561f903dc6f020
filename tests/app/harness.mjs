// Starts the real velmora-notes under the current X display through WebKitWebDriver, with a
// fresh data directory, and offers what the whole-app tests need: commands from the page,
// the process id and exit status, the menu labels the window shows, and screenshots.
import { execFile, spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, readFileSync, existsSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { test } from 'node:test';
import { Builder } from 'selenium-webdriver';

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, '../..');
export const binary = resolve(root, process.env.VELMORA_BINARY || 'build/debug/src/main/velmora-notes');
export const artifacts = resolve(root, 'build/test-artifacts');
const run = promisify(execFile);

export const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

// `promise`, or a rejection once `ms` passed: no driver call may hang a test run.
export function within(ms, what, promise) {
  let timer;
  const timeout = new Promise((_, fail) => {
    timer = setTimeout(() => fail(new Error(`timed out: ${what}`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

export async function waitFor(what, check, timeout = 15000, interval = 100) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(interval);
  }
}

function freePort() {
  return new Promise((done, fail) => {
    const server = createServer();
    server.unref();
    server.on('error', fail);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => done(port));
    });
  });
}

// Tests that share one app and data folder and run in order, each on the state the one before
// left. After a failure the rest of the chain is skipped under the failed test's name: the report
// then shows the one fault, not every later test failing on the state it left behind.
export function chain() {
  let failed = null;
  return (name, body) =>
    test(name, async (context) => {
      if (failed !== null) {
        context.skip(`needs "${failed}", which failed`);
        return;
      }
      try {
        await body(context);
      } catch (error) {
        failed = name;
        throw error;
      }
    });
}

export async function xdotool(...args) {
  const { stdout } = await run('xdotool', args, { timeout: 20000 });
  return stdout.trim();
}

// The id of the visible window titled exactly `title` (a native dialog), once it appears.
export function dialogWindow(title, timeout = 20000) {
  return waitFor(`the dialog "${title}"`, async () => {
    try {
      return (await xdotool('search', '--onlyvisible', '--name', `^${title}$`)).split('\n')[0];
    } catch {
      return '';
    }
  }, timeout);
}

// Answers the native file dialog titled `title` with `path` typed into its name field (or
// cancels it when `path` is null), and waits until the dialog has gone. The field completes
// names as they are typed, and on a loaded machine a completion can land between two typed
// keys and garble the path: Delete drops a completion still selected after the last key, and a
// dialog still open a while after Return gets the path typed once more.
export async function answerFileDialog(title, path) {
  const id = await dialogWindow(title);
  const gone = async () => {
    try {
      return (await xdotool('search', '--onlyvisible', '--name', `^${title}$`)) === '';
    } catch {
      return true;
    }
  };
  const attempts = path === null ? 1 : 3;
  for (let attempt = 1; ; attempt += 1) {
    try {
      await xdotool('windowfocus', '--sync', id);
    } catch {
      // Gone since the last look: nothing more may be typed, into whatever has the focus now.
      await waitFor(`the dialog "${title}" to close`, gone);
      return;
    }
    // A dialog that is mapped may not take keys yet.
    await sleep(300);
    if (path === null) {
      await xdotool('key', '--clearmodifiers', 'Escape');
    } else {
      // Ctrl+L shows the location field of an open dialog and focuses the name of a save dialog.
      await xdotool('key', '--clearmodifiers', 'ctrl+l');
      await xdotool('key', '--clearmodifiers', 'ctrl+a');
      await xdotool('type', '--delay', '15', path);
      await sleep(300);
      await xdotool('key', '--clearmodifiers', 'Delete');
      await xdotool('key', '--clearmodifiers', 'Return');
    }
    try {
      await waitFor(`the dialog "${title}" to close`, gone, attempt === attempts ? 15000 : 6000);
      return;
    } catch (error) {
      if (attempt < attempts) continue;
      await xdotool('key', '--clearmodifiers', 'Escape').catch(() => undefined);
      throw error;
    }
  }
}

export class App {
  // `options.dataHome`: start on the data of an earlier run (or a prepared directory) instead
  // of a fresh one. `options.env`: variables for the program on top of (or instead of) the
  // defaults below, such as another LANGUAGE or GTK_THEME.
  static async start(options = {}) {
    const app = new App();
    app.runDir = mkdtempSync(join(tmpdir(), 'velmora-app-'));
    app.dataHome = options.dataHome ?? join(app.runDir, 'data');
    mkdirSync(app.dataHome, { recursive: true });
    // The port is free when asked for but released before the driver binds it, so another
    // program may take it in between: a driver that exits before it answers is started again.
    let port;
    for (let attempt = 1; ; attempt += 1) {
      port = await freePort();
      if (await app.startDriver(port, options.env)) break;
      if (attempt === 5) {
        await app.stop();
        throw new Error(`WebKitWebDriver did not start on any of ${attempt} ports`);
      }
    }
    try {
      app.driver = await within(60000, 'the WebDriver session', new Builder()
        .usingServer(`http://127.0.0.1:${port}`)
        .forBrowser('velmora-notes')
        .withCapabilities({
          browserName: 'velmora-notes',
          'webkitgtk:browserOptions': { binary: join(here, 'launch.sh'), args: ['--automation'] },
        })
        .build());
      await app.driver.manage().setTimeouts({ script: 60000 });
      await waitFor('the page', async () => (await app.driver.getCurrentUrl()).startsWith('velmora://localhost/'));
      await waitFor('the page script', () => app.driver.executeScript('return typeof window.__velmoraEmit === "function"'));
    } catch (error) {
      await app.stop();
      throw error;
    }
    return app;
  }

  // Starts WebKitWebDriver on `port`; false when it exited before answering (the port was taken).
  async startDriver(port, env) {
    const driver = spawn('WebKitWebDriver', [`--port=${port}`], {
      env: {
        ...process.env,
        XDG_DATA_HOME: this.dataHome,
        XDG_CACHE_HOME: join(this.runDir, 'cache'),
        VELMORA_BINARY: binary,
        VELMORA_RUN_DIR: this.runDir,
        LANGUAGE: 'it_IT:it',
        // Xvfb has no GPU: WebKit paints composited layers blank there.
        WEBKIT_DISABLE_COMPOSITING_MODE: '1',
        // GTK and fontconfig keep caches until exit; leak reports would hide real failures.
        ASAN_OPTIONS: 'detect_leaks=0:abort_on_error=1',
        // WebKit's script engine drops its shared pointers through our instrumented copy of the
        // standard reference count, on objects without type information: not our fault to report.
        UBSAN_OPTIONS: `suppressions=${join(here, 'ubsan.supp')}:print_stacktrace=1`,
        ...env,
      },
      stdio: 'ignore',
    });
    this.driverProcess = driver;
    let exited = false;
    driver.on('exit', () => {
      exited = true;
    });
    return waitFor('WebKitWebDriver', async () => {
      if (exited) return 'exited';
      try {
        // Whoever else holds the port need not answer at all.
        const answered = (await fetch(`http://127.0.0.1:${port}/status`, { signal: AbortSignal.timeout(2000) })).ok;
        // An answer while our driver has gone came from whoever took the port.
        return answered && !exited && driver.exitCode === null ? 'ready' : false;
      } catch {
        return false;
      }
    }).then((state) => state === 'ready');
  }

  get pid() {
    return Number(readFileSync(join(this.runDir, 'pid'), 'utf8'));
  }

  exitStatus() {
    const file = join(this.runDir, 'exit');
    return existsSync(file) ? Number(readFileSync(file, 'utf8')) : null;
  }

  async waitForExit(timeout = 20000) {
    await waitFor('the process to exit', () => this.exitStatus() !== null, timeout);
    return this.exitStatus();
  }

  log() {
    const file = join(this.runDir, 'app.log');
    return existsSync(file) ? readFileSync(file, 'utf8') : '';
  }

  // The menu labels the window showed after its latest localisation.
  menu() {
    const lines = this.log().split('\n').filter((line) => line.startsWith('velmora-menu '));
    return lines.length ? JSON.parse(lines.at(-1).slice('velmora-menu '.length)) : null;
  }

  // What the window did, in order, as test builds log it: events sent to the page
  // ({event}) and commands received from it ({command}).
  trace() {
    return this.log()
      .split('\n')
      .map((line) => {
        if (line.startsWith('velmora-event ')) return { event: line.slice('velmora-event '.length) };
        if (line.startsWith('velmora-command ')) return { command: line.slice('velmora-command '.length) };
        return null;
      })
      .filter(Boolean);
  }

  events() {
    return this.trace().filter((entry) => entry.event).map((entry) => entry.event);
  }

  // Waits until the editor finished its start (it sets the interface language once mounted).
  async editorStarted() {
    await waitFor('the editor start', () => this.menu() !== null);
  }

  // Sends a command from the page and gives {status, type, body} or {error}.
  async invoke(command, args = {}, type = 'application/json', raw = null) {
    return this.driver.executeAsyncScript(`
      const [command, args, type, raw, done] = arguments;
      const body = raw === null ? JSON.stringify(args) : new Uint8Array(raw);
      fetch('ipc://localhost/' + command, { method: 'POST', headers: { 'Content-Type': type }, body })
        .then(async (r) => done({ status: r.status, type: r.headers.get('Content-Type'), body: await r.text() }))
        .catch((e) => done({ error: String(e) }));`, command, args, type, raw);
  }

  // Starts a command and leaves it running; `settled(id)` gives its answer once it came. The
  // answer is parked in the DOM, which every script of the driver sees.
  async begin(command, args = {}) {
    return this.driver.executeScript(`
      const [command, args] = arguments;
      const root = document.documentElement;
      const id = String(Number(root.dataset.pendingCount || 0));
      root.dataset.pendingCount = String(Number(id) + 1);
      fetch('ipc://localhost/' + command, { method: 'POST', headers: { 'Content-Type': 'application/json' },
                                            body: JSON.stringify(args) })
        .then(async (r) => { root.setAttribute('data-pending-' + id, JSON.stringify({ status: r.status, body: await r.text() })); })
        .catch((e) => { root.setAttribute('data-pending-' + id, JSON.stringify({ error: String(e) })); });
      return id;`, command, args);
  }

  async settled(id, timeout = 20000) {
    const text = await waitFor(`command ${id}`, () =>
      this.driver.executeScript('return document.documentElement.getAttribute("data-pending-" + arguments[0])', id), timeout);
    return JSON.parse(text);
  }

  async windowId() {
    const ids = await waitFor('the main window', async () => {
      try {
        return await xdotool('search', '--onlyvisible', '--pid', String(this.pid), '--name', '^Velmora Notes$');
      } catch {
        return '';
      }
    });
    return ids.split('\n')[0];
  }

  // Gives the main window the keyboard focus and waits until its page has it: keys sent before
  // that would go to whichever window had it.
  async focusWindow() {
    await xdotool('windowfocus', '--sync', await this.windowId());
    await waitFor('the page to have the keyboard focus', () => this.driver.executeScript('return document.hasFocus()'), 5000, 50);
  }

  // Asks the main window to close as a window manager would; `times` requests back to back.
  async closeWindow(times = 1) {
    const id = await this.windowId();
    for (let i = 0; i < times; i += 1) await run('/usr/bin/python3', [join(here, 'close_window.py'), id]);
  }

  async screenshot(name) {
    mkdirSync(artifacts, { recursive: true });
    const file = join(artifacts, `${name}.png`);
    await run('import', ['-window', 'root', file]);
    return file;
  }

  async stop() {
    if (this.exitStatus() === null && existsSync(join(this.runDir, 'pid'))) {
      try {
        process.kill(this.pid, 'SIGKILL');
      } catch {}
    }
    try {
      if (this.driver) await within(5000, 'ending the session', this.driver.quit());
    } catch {}
    this.driverProcess?.kill('SIGKILL');
  }
}
