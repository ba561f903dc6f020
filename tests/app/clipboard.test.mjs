// Clipboard images with the real X clipboard: another program (xclip) owns the clipboard and
// the window reads it through read_clipboard_asset.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { App, sleep } from './harness.mjs';

const UNKNOWN = '[VL_STORAGE_UNKNOWN] Operazione archivio non completata. Conserva le modifiche in memoria e riprova.';
const PENDING = '. Troppe importazioni pendenti: annulla o risolvi quelle precedenti.';
const dir = mkdtempSync(join(tmpdir(), 'velmora-clipboard-'));

function image(name, geometry, format) {
  const file = join(dir, name);
  execFileSync('convert', ['-size', geometry, 'xc:#3a7', `${format}:${file}`]);
  return file;
}

let owner = null;
// Makes xclip own the clipboard with `file` under `type`; it serves requests until replaced.
async function offer(type, file) {
  owner?.kill();
  owner = spawn('xclip', ['-quiet', '-selection', 'clipboard', '-t', type, '-i', file], { stdio: 'ignore' });
  await sleep(300);
}

describe('clipboard', () => {
  let app;
  before(async () => {
    app = await App.start();
  });
  after(async () => {
    owner?.kill();
    await app?.stop();
  });

  const read = async (requestId) => (await app.invoke('read_clipboard_asset', { requestId })).body;

  test('no image on the clipboard answers null', async () => {
    const text = join(dir, 'text.txt');
    writeFileSync(text, 'solo testo');
    await offer('text/plain', text);
    assert.equal(await read('text'), 'null');
  });

  test('a TIFF is checked for its size before it is decoded', async () => {
    await offer('image/tiff', image('huge.tif', '8193x1', 'tiff'));
    assert.equal(await read('huge'), 'Risoluzione clipboard eccessiva: massimo 16 megapixel');
  });

  test('a PNG is captured and handed to the import; failed imports are kept, eight at most', async () => {
    await offer('image/png', image('small.png', '6x4', 'png'));
    // Without an open notebook the import fails: each capture is kept for a retry.
    for (let i = 0; i < 8; i += 1) assert.equal(await read(`r${i}`), UNKNOWN, `r${i}`);
    assert.equal(await read('r8'), UNKNOWN + PENDING);

    // A retry of a kept request imports the kept image, even though the clipboard changed.
    const text = join(dir, 'other.txt');
    writeFileSync(text, 'altro');
    await offer('text/plain', text);
    assert.equal(await read('r3'), UNKNOWN);
    assert.equal(await read('fresh'), 'null');

    // Forgetting one makes room again.
    assert.equal((await app.invoke('forget_clipboard_request', { requestId: 'r0' })).body, 'null');
    await offer('image/tiff', image('small.tif', '20x10', 'tiff'));
    assert.equal(await read('tiff'), UNKNOWN, 'the TIFF was converted and reached the import');
    assert.equal(await read('tiff2'), UNKNOWN + PENDING);
  });

  test('write_clipboard_asset checks its canvas text before anything else', async () => {
    const tooLarge = await app.invoke('write_clipboard_asset', { hash: 'a'.repeat(64), canvasData: 'c'.repeat(1000001) });
    assert.equal(tooLarge.body, 'Metadati clipboard troppo grandi');
    assert.equal(app.exitStatus(), null);
  });
});
