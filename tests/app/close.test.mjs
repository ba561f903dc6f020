// The close handshake with the real process and the real editor: every way of leaving asks the
// editor to save, and the process ends with status 0 only after exit_after_save.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { afterEach, describe, test } from 'node:test';
import { App, xdotool } from './harness.mjs';
import { css, shown, waitSaved } from './page.mjs';

const SAVE = 'velmora-save-before-exit';

// Checks the order of what the window did: the save request went out once per close, again
// only for a frontend_ready that came while closing, and the exit followed exit_after_save.
function assertHandshake(trace) {
  const first = trace.findIndex((entry) => entry.event === SAVE);
  assert.ok(first >= 0, 'the editor was asked to save');
  const exit = trace.findIndex((entry, i) => i > first && entry.command === 'exit_after_save');
  assert.ok(exit > first, `exit_after_save came after the request: ${JSON.stringify(trace)}`);
  const between = trace.slice(first + 1, exit);
  const requests = 1 + between.filter((entry) => entry.event === SAVE).length;
  const readies = between.filter((entry) => entry.command === 'frontend_ready').length;
  assert.equal(requests, 1 + readies, `one request per close, plus one per frontend_ready: ${JSON.stringify(trace)}`);
}

// Every row of every table of the archive as text, read by SQLite itself (its journal included),
// once the archive's lock could be taken: it fails when another process still holds it.
async function archiveText(file) {
  const script = [
    'import fcntl, sqlite3, sys',
    'lock = open(sys.argv[1] + ".lock", "a")',
    'fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)',
    'print("\\n".join(sqlite3.connect(sys.argv[1]).iterdump()))',
  ].join('\n');
  const { stdout } = await promisify(execFile)('python3', ['-c', script, file], { maxBuffer: 64 << 20 });
  return stdout;
}

describe('close', () => {
  let app;
  afterEach(async () => {
    await app?.stop();
    app = null;
  });

  test('closing the window asks the editor to save, and exit_after_save ends the process with 0', async () => {
    app = await App.start();
    await app.editorStarted();
    assert.equal(app.events().length, 0);
    await app.screenshot('before-close');
    await app.closeWindow(2);  // a second close while closing sends nothing more
    assert.equal(await app.waitForExit(), 0);
    assertHandshake(app.trace());
  });

  test('SIGTERM, SIGINT and SIGHUP are close requests, not exits', async () => {
    app = await App.start();
    await app.editorStarted();
    process.kill(app.pid, 'SIGTERM');
    process.kill(app.pid, 'SIGINT');
    process.kill(app.pid, 'SIGHUP');
    assert.equal(await app.waitForExit(), 0);
    assertHandshake(app.trace());
  });

  test('an exit refused by the backend keeps the process running', async () => {
    app = await App.start();
    await app.editorStarted();
    const refused = await app.invoke('exit_after_save', { session: 'stale', revision: 4 });
    assert.equal(refused.body, 'Sessione di cambio archivio non valida');
    assert.equal(app.exitStatus(), null);
    assert.equal((await app.invoke('ui_language_preferences')).status, 200);
  });

  test('another client destroying the window saves what was typed, ends with 0 and frees the lock', async () => {
    app = await App.start();
    await app.editorStarted();
    await waitSaved(app);
    const editable = await shown(app, css('.block-card [contenteditable="true"]'), 'the editable block text');
    await app.driver.executeScript(`
      const editable = arguments[0];
      editable.focus();
      const range = document.createRange();
      range.selectNodeContents(editable);
      range.collapse(false);
      getSelection().removeAllRanges();
      getSelection().addRange(range);`, editable);
    const word = 'Distruttofinestra';
    // Typed and destroyed at once: the word is still waiting for its quarter-second save.
    await app.driver.actions().sendKeys(` ${word}`).perform();
    await xdotool('windowclose', await app.windowId());
    assert.equal(await app.waitForExit(), 0, app.log());
    assertHandshake(app.trace());
    const folder = join(app.dataHome, 'com.velmoranotes.prototype');
    assert.match(await archiveText(join(folder, 'Il mio quaderno.velmoranotes')), new RegExp(word));
  });

  test('a web process that died leaves no process behind: the next close ends with 0 and frees the lock', async () => {
    app = await App.start();
    await app.editorStarted();
    await waitSaved(app);
    const { stdout } = await promisify(execFile)('pgrep', ['-P', String(app.pid), '-f', 'WebKitWebProcess']);
    const pages = stdout.split(/\s+/).filter(Boolean).map(Number);
    assert.ok(pages.length > 0, 'the window has a web process');
    for (const pid of pages) process.kill(pid, 'SIGKILL');
    // The page comes back or stays gone; either way a close may not wait for it forever.
    await new Promise((resolve) => setTimeout(resolve, 2000));
    process.kill(app.pid, 'SIGTERM');
    assert.equal(await app.waitForExit(), 0, app.log());
    const folder = join(app.dataHome, 'com.velmoranotes.prototype');
    assert.match(await archiveText(join(folder, 'Il mio quaderno.velmoranotes')), /Pensieri connessi/);
  });
});
