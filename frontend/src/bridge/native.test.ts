import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';

type Native = typeof import('./native');
let native: Native;
const page = {} as { __velmoraEmit?: (event: string, payload: unknown) => void };

beforeAll(async () => {
  vi.stubGlobal('window', page);
  native = await import('./native');
});

afterEach(() => vi.unstubAllGlobals());

interface Seen {
  url: string;
  init: RequestInit;
}

function answering(response: Response): Seen[] {
  const seen: Seen[] = [];
  vi.stubGlobal('window', page);
  vi.stubGlobal('fetch', async (url: string, init: RequestInit) => {
    seen.push({ url, init });
    return response;
  });
  return seen;
}

describe('command channel', () => {
  it('posts the arguments as JSON and resolves with the JSON answer', async () => {
    const seen = answering(new Response('{"session":"s"}', { headers: { 'Content-Type': 'application/json' } }));
    await expect(native.invoke('load_workspace', { initialRaw: null })).resolves.toEqual({ session: 's' });
    expect(seen[0]!.url).toBe('ipc://localhost/load_workspace');
    expect(seen[0]!.init).toMatchObject({ method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{"initialRaw":null}' });
  });

  it('sends {} when there are no arguments and reads a null answer', async () => {
    const seen = answering(new Response('null', { headers: { 'Content-Type': 'application/json' } }));
    await expect(native.invoke('cancel_close')).resolves.toBeNull();
    expect(seen[0]!.init.body).toBe('{}');
  });

  it.each([
    [500, '[VL_DB_BUSY] Archivio occupato o aperto in un’altra istanza. Attendi e riprova.'],
    [409, 'ARCHIVE_LOCKED'],
    [403, ''],
  ])('rejects a %i answer with its body as the error string', async (status, body) => {
    answering(new Response(body, { status }));
    await expect(native.invoke('save_patch', {})).rejects.toBe(body === '' ? `HTTP ${status}` : body);
  });

  it('sends raw bytes (only the viewed part) and reads raw bytes back', async () => {
    const seen = answering(new Response(new Uint8Array([9, 8, 7]), { headers: { 'Content-Type': 'application/octet-stream' } }));
    const buffer = new Uint8Array([0, 1, 2, 3, 4, 5]);
    const answer = await native.invokeBytes<Uint8Array>('import_asset', buffer.subarray(2, 4));
    expect([...answer]).toEqual([9, 8, 7]);
    expect(seen[0]!.init.headers).toEqual({ 'Content-Type': 'application/octet-stream' });
    expect([...new Uint8Array(seen[0]!.init.body as ArrayBuffer)]).toEqual([2, 3]);
  });

  it('turns a transport failure into a plain error string', async () => {
    vi.stubGlobal('fetch', async () => {
      throw new TypeError('Load failed');
    });
    await expect(native.invoke('archive_info')).rejects.toBe('Load failed');
  });
});

describe('native events', () => {
  it('deliver to every listener until it unlistens, and survive a failing listener', () => {
    const got: unknown[] = [];
    const stopA = native.listen('velmora-save-before-exit', (payload) => got.push(['a', payload]));
    const stopB = native.listen('velmora-save-before-exit', () => {
      throw new Error('listener bug');
    });
    const stopC = native.listen('velmora-native-paste', (payload) => got.push(['c', payload]));
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    page.__velmoraEmit!('velmora-save-before-exit', null);
    stopA();
    page.__velmoraEmit!('velmora-save-before-exit', null);
    page.__velmoraEmit!('velmora-native-paste', null);
    page.__velmoraEmit!('unknown-event', 1);
    stopB();
    stopC();
    expect(got).toEqual([
      ['a', null],
      ['c', null],
    ]);
  });

  it('tell the desktop application from the browser preview by the page protocol', () => {
    vi.stubGlobal('location', { protocol: 'velmora:' });
    expect(native.isNative()).toBe(true);
    vi.stubGlobal('location', { protocol: 'http:' });
    expect(native.isNative()).toBe(false);
  });
});
