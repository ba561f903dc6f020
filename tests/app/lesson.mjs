// What the whole-app tests of extreme content share: the caret at the end of the lesson's text,
// typing a word and waiting for its save, SIGTERM as a close, and the stored notebook's text as
// velmora-cli reads it after the program ended.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { Key } from 'selenium-webdriver';
import { binary, waitFor } from './harness.mjs';
import { SAVED, css, shown, status, waitSaved } from './page.mjs';

/** The notebook as stored, read by velmora-cli on the program's data after it ended. */
export async function storedText(dataHome) {
  const cli = spawn(join(binary, '../../backend/velmora-cli'), [], {
    env: { ...process.env, XDG_DATA_HOME: dataHome, ASAN_OPTIONS: 'detect_leaks=0:abort_on_error=1' },
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const lines = createInterface({ input: cli.stdout })[Symbol.asyncIterator]();
  cli.stdin.write(`${JSON.stringify({ id: 1, cmd: 'load_workspace', args: {} })}\n`);
  let answer;
  for (;;) {
    const { value, done } = await lines.next();
    assert.ok(!done, 'velmora-cli answered');
    answer = JSON.parse(value);
    if (answer.id === 1) break;
  }
  cli.stdin.end();
  assert.ok('ok' in answer, JSON.stringify(answer).slice(0, 300));
  const texts = [];
  const walk = (node) => {
    if (node?.type === 'text') texts.push(node.text);
    (node?.content ?? []).forEach(walk);
  };
  for (const block of JSON.parse(answer.ok.raw).blocks) walk(block.content);
  return texts.join('\n');
}

/** Puts the caret at the very end of the first text block and gives the window the keyboard. */
export async function caretAtEnd(app) {
  await shown(app, css('.block-card [contenteditable="true"]'), 'the editable block text');
  await app.driver.executeScript(`
    const editable = document.querySelector('.block-card [contenteditable="true"]');
    editable.focus();
    const range = document.createRange();
    range.selectNodeContents(editable);
    range.collapse(false);
    const selection = window.getSelection();
    selection.removeAllRanges();
    selection.addRange(range);`);
  await app.driver.actions().keyDown(Key.CONTROL).sendKeys(Key.END).keyUp(Key.CONTROL).perform();
  await app.focusWindow();
}

export const blockText = (app) =>
  app.driver.executeScript('return document.querySelector(".block-card .ProseMirror")?.innerText ?? ""');

export const pasteMessage = (app) =>
  app.driver.executeScript('return document.querySelector(".block-card .paste-message span")?.textContent ?? null');

/** Types a word at the end of the block and waits until it is saved. */
export async function typeAndSave(app, word) {
  await caretAtEnd(app);
  await app.driver.actions().sendKeys(` ${word}`).perform();
  await waitFor(`the word ${word}`, async () => (await blockText(app)).includes(word));
  await waitFor('the status to leave "saved"', async () => (await status(app)) !== SAVED, 5000).catch(() => undefined);
  await waitSaved(app);
}

/** SIGTERM is a close request: the program saves, then ends with 0. */
export async function terminate(app) {
  process.kill(app.pid, 'SIGTERM');
  assert.equal(await app.waitForExit(30000), 0);
}
