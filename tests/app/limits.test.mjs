// A list nested 300 deep and 12 MB of text pasted into a lesson in the real window, as a crafted
// clipboard would bring them (a truncated PNG: badimage.test.mjs): each ends with a clear
// message, the next edit is saved, and SIGTERM ends the program with status 0 with the earlier
// text stored. Screenshots: build/test-artifacts/app-limits-{deep,large}-paste.png.
import assert from 'node:assert/strict';
import { mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterEach, describe, test } from 'node:test';
import { App, waitFor, xdotool } from './harness.mjs';
import { offer, releaseClipboard, waitSaved } from './page.mjs';
import { blockText, caretAtEnd, pasteMessage, storedText, terminate, typeAndSave } from './lesson.mjs';

const dir = mkdtempSync(join(tmpdir(), 'velmora-limits-'));
const TOO_LARGE = 'Questa lezione supererebbe 10 MB: dividi il testo in più lezioni.';
const FLATTENED =
  'Il testo incollato era annidato troppo in profondità: i livelli più interni sono diventati paragrafi, nello stesso ordine.';

describe('extreme content never traps the editor', () => {
  let app;
  afterEach(async () => {
    releaseClipboard();
    await app?.stop();
    app = null;
  });

  test('a list nested 300 deep is flattened with a message, the next edit is saved, SIGTERM ends with 0', async () => {
    app = await App.start();
    await waitSaved(app);
    let html = '';
    for (let level = 1; level <= 300; level += 1) html += `<ul><li>voce ${level}`;
    for (let level = 1; level <= 300; level += 1) html += '</li></ul>';
    const file = join(dir, 'deep.html');
    writeFileSync(file, `<meta charset="utf-8">${html}`);
    await offer('text/html', file);
    await caretAtEnd(app);
    await xdotool('key', '--clearmodifiers', 'ctrl+v');
    await waitFor('the flattening message', async () => (await pasteMessage(app)) === FLATTENED, 30000);
    // The lines arrive in order, none lost on the way (the web view's own HTML parser keeps the
    // first 255 levels of a deeper paste).
    const lines = [...(await blockText(app)).matchAll(/voce (\d+)/g)].map((match) => Number(match[1]));
    assert.ok(lines.length >= 255, `${lines.length} lines`);
    assert.deepEqual(lines, lines.map((_, index) => index + 1));
    const last = `voce ${lines.length}`;
    await waitSaved(app);
    await app.screenshot('app-limits-deep-paste');
    await typeAndSave(app, 'Dopoprofondo');
    const dataHome = app.dataHome;
    await terminate(app);
    const stored = await storedText(dataHome);
    assert.ok(stored.includes(last), last);
    assert.match(stored, /Dopoprofondo/);
  });

  test('12 MB of text pasted into a card is refused with a message, the next edit is saved, SIGTERM ends with 0', async () => {
    app = await App.start();
    await waitSaved(app);
    await typeAndSave(app, 'Primadelgrande');
    const file = join(dir, 'large.txt');
    writeFileSync(file, 'parola '.repeat(Math.ceil((12 * 1024 * 1024) / 7)));
    await offer('text/plain', file);
    await caretAtEnd(app);
    await xdotool('key', '--clearmodifiers', 'ctrl+v');
    await waitFor('the size message', async () => (await pasteMessage(app)) === TOO_LARGE, 60000);
    assert.doesNotMatch(await blockText(app), /parola parola/, 'nothing of the paste entered the card');
    await waitSaved(app);
    await app.screenshot('app-limits-large-paste');
    await typeAndSave(app, 'Dopogrande');
    const dataHome = app.dataHome;
    await terminate(app);
    const stored = await storedText(dataHome);
    assert.match(stored, /Primadelgrande[\s\S]*Dopogrande/);
    assert.doesNotMatch(stored, /parola parola/);
  });
});
