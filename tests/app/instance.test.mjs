// One window per data directory: a second start hands its file (or only the wish to see the
// window) to the running program over the session bus and ends at once with status 0, and the
// running window opens the file through its ordinary archive flow. Each test has a session bus of
// its own, so nothing here reaches a user's real window.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { afterEach, describe, test } from 'node:test';
import { App, binary, waitFor } from './harness.mjs';

const cli = resolve(binary, '../../backend/velmora-cli');

// A private session bus; its address and how to stop it.
async function sessionBus() {
  const daemon = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1'], { stdio: ['ignore', 'pipe', 'ignore'] });
  let output = '';
  daemon.stdout.on('data', (chunk) => (output += chunk));
  const address = await waitFor('the session bus', () => output.includes('\n') && output.trim(), 10000);
  return { address, stop: () => daemon.kill('SIGTERM') };
}

// Runs the program as a launcher would; its exit status, output and how long it ran.
function launch(args, env) {
  return new Promise((done) => {
    const started = Date.now();
    const child = spawn(binary, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let output = '';
    child.stdout.on('data', (chunk) => (output += chunk));
    child.stderr.on('data', (chunk) => (output += chunk));
    const timer = setTimeout(() => child.kill('SIGKILL'), 60000);
    child.on('exit', (status, signal) => {
      clearTimeout(timer);
      done({ status, signal, output, ms: Date.now() - started });
    });
  });
}

// A one-lesson notebook whose text names it.
function notebookOf(text) {
  const stamp = '2026-01-01T08:00:00.000Z';
  return {
    version: 1,
    id: 'lesson-x',
    title: text,
    archiveId: 'archive-other',
    blocks: [{ id: 'block-x', title: '', position: { x: 40, y: 40 }, width: 320,
               content: { type: 'doc', content: [{ type: 'paragraph', content: [{ type: 'text', text }] }] } }],
    bubbles: {},
    viewport: { x: 0, y: 0, zoom: 1 },
    showLines: true,
    navigation: {
      nodes: [{ id: 'lesson-x', kind: 'lesson', title: text, parentId: null, order: 0, expanded: false,
                createdAt: stamp, updatedAt: stamp, deletedAt: null }],
      documents: {},
    },
  };
}

// An archive made by velmora-cli in a data directory of its own: the file a user double-clicks.
async function otherArchive(dir) {
  const home = join(dir, 'other');
  const child = spawn(cli, [], { env: { ...process.env, XDG_DATA_HOME: home, ASAN_OPTIONS: 'detect_leaks=0' }, stdio: ['pipe', 'ignore', 'ignore'] });
  const request = { id: 1, cmd: 'load_workspace', args: { initialRaw: JSON.stringify(notebookOf('Quaderno del doppio clic')) } };
  child.stdin.end(`${JSON.stringify(request)}\n`);
  await new Promise((done) => child.on('exit', done));
  const file = join(home, 'com.velmoranotes.prototype', 'Il mio quaderno.velmoranotes');
  assert.ok(existsSync(file), 'velmora-cli made the archive');
  return file;
}

// The path of the archive the window shows, once its notebook is loaded.
async function openArchive(app) {
  return waitFor('the notebook to load', async () => {
    const info = await app.invoke('archive_info');
    const path = info.status === 200 ? JSON.parse(info.body).path : '';
    return path.endsWith('.velmoranotes') && path;
  }, 30000);
}

describe('one instance', () => {
  let app;
  let bus;
  afterEach(async () => {
    await app?.stop();
    app = null;
    bus?.stop();
    bus = null;
  });

  test('a second start with a file opens it in the running window and ends at once with 0', async () => {
    bus = await sessionBus();
    app = await App.start({ env: { DBUS_SESSION_BUS_ADDRESS: bus.address } });
    await app.editorStarted();
    await openArchive(app);
    const file = await otherArchive(app.runDir);
    const env = {
      ...process.env,
      XDG_DATA_HOME: app.dataHome,
      DBUS_SESSION_BUS_ADDRESS: bus.address,
      ASAN_OPTIONS: 'detect_leaks=0',
      WEBKIT_DISABLE_COMPOSITING_MODE: '1',
    };

    const second = await launch([file], env);
    assert.equal(second.status, 0, second.output);
    assert.equal(app.exitStatus(), null, 'the first window still runs');
    assert.doesNotMatch(second.output, /bloccat|lock/i);
    await waitFor('the handed file to be open', async () => {
      const info = await app.invoke('archive_info');
      return info.status === 200 && JSON.parse(info.body).path === file;
    }, 30000);
    const trace = app.trace();
    const handed = trace.findIndex((entry) => entry.event === 'velmora-open-file');
    assert.ok(handed >= 0, JSON.stringify(trace));
    assert.ok(trace.slice(handed).some((entry) => entry.command === 'archive_action'), 'opened through the archive flow');
    await waitFor('the handed notebook on screen', () =>
      app.driver.executeScript('return document.body.innerText.includes("Quaderno del doppio clic")'), 20000);
    await app.screenshot('instance-second-file-opened');

    // Without a file the second start only raises the window: never the archive lock error.
    const third = await launch([], env);
    assert.equal(third.status, 0, third.output);
    assert.equal(third.output, '');
    assert.equal(app.exitStatus(), null);
    const info = JSON.parse((await app.invoke('archive_info')).body);
    assert.equal(info.path, file, 'the open archive stays');
  });

  test('a start on a file that is no archive keeps the open one and says why', async () => {
    bus = await sessionBus();
    app = await App.start({ env: { DBUS_SESSION_BUS_ADDRESS: bus.address } });
    await app.editorStarted();
    const before = await openArchive(app);
    const env = { ...process.env, XDG_DATA_HOME: app.dataHome, DBUS_SESSION_BUS_ADDRESS: bus.address, ASAN_OPTIONS: 'detect_leaks=0' };
    const second = await launch([join(app.runDir, 'absent.velmoranotes')], env);
    assert.equal(second.status, 0, second.output);
    await waitFor('the refusal on screen', () =>
      app.driver.executeScript('return document.querySelector(".feedback")?.textContent ?? ""'), 30000);
    assert.equal(JSON.parse((await app.invoke('archive_info')).body).path, before);
    await app.screenshot('instance-refused-file');
  });
});
