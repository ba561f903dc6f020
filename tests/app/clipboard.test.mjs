// Clipboard images with the real X clipboard and the real notebook: another program (xclip)
// owns the clipboard, the window reads it through read_clipboard_asset and writes stored
// images back with write_clipboard_asset.
import assert from 'node:assert/strict';
import { execFile, execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { after, before, describe, test } from 'node:test';
import { App, waitFor } from './harness.mjs';
import { offer, releaseClipboard } from './page.mjs';

const PENDING = '. Troppe importazioni pendenti: annulla o risolvi quelle precedenti.';
const dir = mkdtempSync(join(tmpdir(), 'velmora-clipboard-'));
const run = promisify(execFile);

function image(name, geometry, format) {
  const file = join(dir, name);
  execFileSync('convert', ['-size', geometry, 'xc:#3a7', `${format}:${file}`]);
  return file;
}

async function paste(type) {
  const { stdout } = await run('xclip', ['-o', '-selection', 'clipboard', '-t', type], { encoding: 'buffer', timeout: 10000 });
  return stdout;
}

describe('clipboard', () => {
  let app;
  before(async () => {
    app = await App.start();
    await app.editorStarted();
    // The editor opens the default notebook at start; images are imported into it.
    await waitFor('the open notebook', async () => (await app.invoke('archive_info')).status === 200);
  });
  after(async () => {
    releaseClipboard();
    await app?.stop();
  });

  const read = async (requestId) => (await app.invoke('read_clipboard_asset', { requestId })).body;

  test('no image on the clipboard answers null', async () => {
    const text = join(dir, 'text.txt');
    writeFileSync(text, 'solo testo');
    await offer('text/plain', text);
    assert.equal(await read('text'), 'null');
  });

  test('a PNG is imported, and write_clipboard_asset puts the stored image back', async () => {
    const png = image('small.png', '6x4', 'png');
    await offer('image/png', png);
    const answer = JSON.parse(await read('png'));
    assert.deepEqual(Object.keys(answer), ['meta', 'canvasData']);
    assert.equal(answer.meta.mime, 'image/png');
    assert.equal(answer.meta.width, 6);
    assert.equal(answer.meta.height, 4);
    assert.equal(answer.canvasData, null);

    releaseClipboard();
    const written = await app.invoke('write_clipboard_asset', { hash: answer.meta.id, canvasData: '{"card":1}' });
    assert.equal(written.body, 'null');
    assert.deepEqual(await paste('image/png'), readFileSync(png));
    assert.equal((await paste('com.velmoranotes.canvas-image.v1')).toString(), '{"card":1}');
    await app.screenshot('clipboard-written');
  });

  test('a TIFF is checked for its size, then converted to PNG', async () => {
    await offer('image/tiff', image('huge.tif', '8193x1', 'tiff'));
    assert.equal(await read('huge'), 'Risoluzione clipboard eccessiva: massimo 16 megapixel');
    await offer('image/tiff', image('small.tif', '20x10', 'tiff'));
    const answer = JSON.parse(await read('tiff'));
    assert.equal(answer.meta.mime, 'image/png');
    assert.equal(answer.meta.width, 20);
    assert.equal(answer.meta.height, 10);
  });

  test('a file that is no image is kept for a retry after its import failed, eight at most', async () => {
    const note = join(dir, 'nota.txt');
    writeFileSync(note, 'non sono un’immagine');
    const list = join(dir, 'uris.txt');
    writeFileSync(list, `file://${note}\n`);
    await offer('text/uri-list', list);
    const failure = await read('f0');
    assert.notEqual(failure, 'null');
    assert.ok(!failure.startsWith('{'), failure);
    for (let i = 1; i < 8; i += 1) assert.equal(await read(`f${i}`), failure);
    assert.equal(await read('f8'), failure + PENDING);

    // A retry of a kept request takes the kept capture, not the clipboard: a PNG now on the
    // clipboard changes nothing for it.
    await offer('image/png', image('again.png', '2x2', 'png'));
    assert.equal(await read('f3'), failure);

    // Forgetting one makes room again.
    assert.equal((await app.invoke('forget_clipboard_request', { requestId: 'f0' })).body, 'null');
    await offer('text/uri-list', list);
    assert.equal(await read('f9'), failure);
    assert.equal(await read('f10'), failure + PENDING);
  });

  test('write_clipboard_asset refuses canvas text over 1,000,000 bytes', async () => {
    const tooLarge = await app.invoke('write_clipboard_asset', { hash: 'a'.repeat(64), canvasData: 'c'.repeat(1000001) });
    assert.equal(tooLarge.body, 'Metadati clipboard troppo grandi');
    assert.equal(app.exitStatus(), null);
  });
});
