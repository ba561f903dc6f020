// The close handshake with the real process and the real editor: every way of leaving asks the
// editor to save, and the process ends with status 0 only after exit_after_save.
import assert from 'node:assert/strict';
import { afterEach, describe, test } from 'node:test';
import { App } from './harness.mjs';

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
});
