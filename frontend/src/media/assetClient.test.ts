import { describe, expect, it } from 'vitest';
import { FakeHost } from '../testing/fakeHost';
import {
  ASSETS_CHANGED,
  AssetClient,
  DESKTOP_ONLY,
  FILE_TOO_LARGE,
  HASH_MISMATCH,
  INVALID_REFERENCE,
  onAssetsChanged,
  sha256Hex,
} from './assetClient';
import { testJpeg, testPng } from './fixtures';
import { EMPTY_OR_TOO_LARGE, MAX_IMAGE_BYTES, PNG_ANIMATED } from './sniff';
import { pngChunk } from './fixtures';

class BytesHost extends FakeHost {
  readonly sent: Uint8Array[] = [];
  answer: unknown = null;
  invokeBytes<T>(command: string, bytes: Uint8Array): Promise<T> {
    this.sent.push(bytes);
    return this.invoke<T>(command, { bytes });
  }
}

async function thrown(body: () => Promise<unknown>): Promise<unknown> {
  try {
    await body();
  } catch (error) {
    return error;
  }
  return 'nothing thrown';
}

function setup() {
  const host = new BytesHost();
  const sink = new EventTarget();
  const announced: (string | null)[] = [];
  onAssetsChanged((hash) => announced.push(hash), sink);
  const client = new AssetClient(host, sha256Hex, sink);
  return { host, sink, announced, client };
}

const png = testPng(40, 30);
const hashOf = (bytes: Uint8Array) => sha256Hex(bytes);

describe('AssetClient.import', () => {
  it('sends the raw bytes, returns the answered metadata and announces its hash', async () => {
    const { host, announced, client } = setup();
    const id = await hashOf(png);
    host.on('import_asset', () => ({ id, mime: 'image/png', width: 40, height: 30, byteLength: png.length }));
    const meta = await client.import(new Blob([png.slice().buffer]));
    expect(meta).toEqual({ id, mime: 'image/png', width: 40, height: 30, byteLength: png.length });
    expect(host.sent).toHaveLength(1);
    expect([...host.sent[0]!]).toEqual([...png]);
    expect(announced).toEqual([id]);
  });

  it.each<[string, () => Blob | Uint8Array, string]>([
    ['a file over 12 MiB, before reading it', () => ({ size: MAX_IMAGE_BYTES + 1, arrayBuffer: () => { throw new Error('read'); } }) as unknown as Blob, FILE_TOO_LARGE],
    ['an empty file', () => new Uint8Array(), EMPTY_OR_TOO_LARGE],
    ['an animated PNG', () => testPng(4, 4, [pngChunk('acTL', [0, 0, 0, 1, 0, 0, 0, 0])]), PNG_ANIMATED],
  ])('refuses %s without calling the native side', async (_name, source, message) => {
    const { host, announced, client } = setup();
    expect(await thrown(() => client.import(source()))).toBe(message);
    expect(host.calls).toHaveLength(0);
    expect(announced).toEqual([]);
  });

  it('passes the native refusal on unchanged and announces nothing', async () => {
    const { host, announced, client } = setup();
    host.on('import_asset', () => Promise.reject('[VL_STORAGE_IO] Operazione sul file non completata.'));
    expect(await thrown(() => client.import(testJpeg(8, 8)))).toBe('[VL_STORAGE_IO] Operazione sul file non completata.');
    expect(announced).toEqual([]);
  });

  it('refuses an answer that is not asset metadata', async () => {
    const { host, client } = setup();
    host.on('import_asset', () => ({ id: 'nope', mime: 'image/png', width: 1, height: 1, byteLength: 1 }));
    expect(await thrown(() => client.import(png))).toBe(INVALID_REFERENCE);
  });

  it('needs a host that takes raw bytes', async () => {
    const client = new AssetClient(new FakeHost(), sha256Hex, null);
    expect(await thrown(() => client.import(png))).toBe(DESKTOP_ONLY);
  });
});

describe('AssetClient.read', () => {
  it('returns checked bytes with their type, size and recovery flag', async () => {
    const { host, client } = setup();
    const id = await hashOf(png);
    host.on('read_asset', () => png).on('asset_needs_recovery', () => true);
    expect(await client.read(id)).toEqual({ bytes: png, mime: 'image/png', width: 40, height: 30, recovered: true });
    expect(host.calls.map((call) => [call.command, call.args.hash])).toEqual([
      ['read_asset', id],
      ['asset_needs_recovery', id],
    ]);
  });

  it.each<[string, (id: string) => unknown, string]>([
    ['bytes of another image', () => testJpeg(3, 3), HASH_MISMATCH],
    ['a JSON answer instead of bytes', () => ({}), HASH_MISMATCH],
    ['bytes whose hash matches but are no image', () => new TextEncoder().encode('not an image'), 'Formato non supportato o corrotto: usa PNG o JPEG.'],
  ])('refuses %s', async (_name, answer, message) => {
    const { host, client } = setup();
    const text = new TextEncoder().encode('not an image');
    const id = await hashOf(message === HASH_MISMATCH ? png : text);
    host.on('read_asset', () => answer(id));
    expect(await thrown(() => client.read(id))).toBe(message);
    expect(host.called('asset_needs_recovery')).toHaveLength(0);
  });

  it.each(['', 'A'.repeat(64), 'a'.repeat(63), '../' + 'a'.repeat(61)])('refuses the bad hash %j before any command', async (hash) => {
    const { host, client } = setup();
    expect(await thrown(() => client.read(hash))).toBe(INVALID_REFERENCE);
    expect(await thrown(() => client.info(hash))).toBe(INVALID_REFERENCE);
    expect(await thrown(() => client.restore(hash))).toBe(INVALID_REFERENCE);
    expect(await thrown(() => client.copy(hash, ''))).toBe(INVALID_REFERENCE);
    expect(host.calls).toHaveLength(0);
  });
});

describe('AssetClient commands', () => {
  it('restores, then announces the hash', async () => {
    const { host, announced, client } = setup();
    const id = 'c'.repeat(64);
    await client.restore(id);
    expect(host.called('restore_asset')[0]!.args).toEqual({ hash: id });
    expect(announced).toEqual([id]);
  });

  it('reads the clipboard under the request id, with and without a canvas copy object', async () => {
    const { host, announced, client } = setup();
    const meta = { id: 'd'.repeat(64), mime: 'image/jpeg', width: 5, height: 6, byteLength: 70 };
    host.on('read_clipboard_asset', (args) => (args.requestId === 'r1' ? { meta, canvasData: '{"x":1}' } : { meta, canvasData: null }));
    expect(await client.fromClipboard('r1')).toEqual({ meta, canvasData: '{"x":1}' });
    expect(await client.fromClipboard('r2')).toEqual({ meta });
    expect(announced).toEqual([meta.id, meta.id]);
  });

  it('answers null for an empty clipboard and announces nothing', async () => {
    const { host, announced, client } = setup();
    host.on('read_clipboard_asset', () => null);
    expect(await client.fromClipboard('r1')).toBeNull();
    expect(announced).toEqual([]);
  });

  it('imports the file chosen in the native dialog under the request id; a cancelled dialog is null', async () => {
    const { host, announced, client } = setup();
    const meta = { id: 'f'.repeat(64), mime: 'image/png', width: 7, height: 8, byteLength: 90 };
    host.on('choose_image_file', (args) => (args.requestId === 'r1' ? { meta, canvasData: null } : null));
    expect(await client.fromFile('r1')).toEqual(meta);
    expect(await client.fromFile('r2')).toBeNull();
    expect(announced).toEqual([meta.id]);
    host.on('choose_image_file', () => ({ meta: { id: 'not a hash' } }));
    expect(await thrown(() => client.fromFile('r3'))).toBe(INVALID_REFERENCE);
  });

  it('forgets a request and copies with the canvas data', async () => {
    const { host, client } = setup();
    await client.cancelClipboard('r9');
    await client.copy('e'.repeat(64), '{"type":"velmora-canvas-image"}');
    expect(host.calls.map((call) => [call.command, call.args])).toEqual([
      ['forget_clipboard_request', { requestId: 'r9' }],
      ['write_clipboard_asset', { hash: 'e'.repeat(64), canvasData: '{"type":"velmora-canvas-image"}' }],
    ]);
  });

  it('lets a listener see events without a hash as "every image"', () => {
    const sink = new EventTarget();
    const seen: (string | null)[] = [];
    const stop = onAssetsChanged((hash) => seen.push(hash), sink);
    sink.dispatchEvent(new CustomEvent(ASSETS_CHANGED));
    sink.dispatchEvent(new CustomEvent(ASSETS_CHANGED, { detail: { hash: 'f'.repeat(64) } }));
    stop();
    sink.dispatchEvent(new CustomEvent(ASSETS_CHANGED));
    expect(seen).toEqual([null, 'f'.repeat(64)]);
  });
});
