import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { AssetMeta, CanvasImage } from '../notebook/types';
import { settle, untilTheClockMoves } from '../testing/fakeHost';
import type { ClipboardImage } from './assetClient';
import {
  COPY_FOREIGN,
  COPY_INVALID,
  COPY_MIME,
  COPY_TEXT,
  COPY_TOO_LARGE,
  COPY_UNREADABLE,
  MAX_COPY_CHARS,
  NO_CLIPBOARD_FILE,
  NO_CLIPBOARD_IMAGE,
  SYSTEM_COPY_UNAVAILABLE,
  canvasPaste,
  copyButton,
  copyFragment,
  copyFromHtml,
  copyToSystem,
  decodeCopy,
  encodeCopy,
  focusPlace,
  insertFromFile,
  nativePaste,
  pasteFromSystem,
  writeCopyData,
  type CanvasClipboardContext,
  type ClipboardReader,
} from './canvasClipboard';

// Runs on the fake clock: `settle` plays every pending timer, so a check that nothing happened
// still holds however late it would have happened.
beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

const HASH = 'a'.repeat(64);
const image: CanvasImage = {
  id: 'img1',
  assetId: HASH,
  position: { x: 10, y: 20 },
  width: 300,
  layer: 3001,
  anchors: [{ id: 'p1', bubbleId: 'b1', x: 0.25, y: 0.75 }],
};
const meta: AssetMeta = { id: 'b'.repeat(64), mime: 'image/png', width: 40, height: 30, byteLength: 99 };

const afterEvent = () => settle();

function thrown(body: () => unknown): unknown {
  try {
    body();
  } catch (error) {
    return error;
  }
  return 'nothing thrown';
}

describe('canvas copy object', () => {
  it('round-trips an image of the same notebook, as a copy', () => {
    const text = encodeCopy('arch-1', image);
    expect(JSON.parse(text)).toEqual({ type: 'velmora-canvas-image', archiveId: 'arch-1', image });
    const decoded = decodeCopy(text, 'arch-1');
    expect(decoded).toEqual({ kind: 'image', image });
    if (decoded.kind === 'image') expect(decoded.image).not.toBe(image);
  });

  const padded = (length: number) => {
    const base = encodeCopy('arch-1', { ...image, note: '' });
    return base.replace('"note":""', `"note":"${'x'.repeat(length - base.length)}"`);
  };

  it.each<[string, string, string | undefined, ReturnType<typeof decodeCopy>]>([
    ['exactly 1,000,000 characters', padded(MAX_COPY_CHARS), 'arch-1', { kind: 'image', image: { ...image, note: 'x'.repeat(MAX_COPY_CHARS - encodeCopy('arch-1', { ...image, note: '' }).length) } }],
    ['1,000,001 characters', padded(MAX_COPY_CHARS + 1), 'arch-1', { kind: 'invalid', message: COPY_TOO_LARGE, own: false }],
    ['another notebook', encodeCopy('arch-2', image), 'arch-1', { kind: 'foreign' }],
    ['a notebook without identity', encodeCopy('arch-1', image), undefined, { kind: 'foreign' }],
    ['text that is not JSON', '{"type":', 'arch-1', { kind: 'invalid', message: COPY_UNREADABLE, own: false }],
    ['another type', JSON.stringify({ type: 'other', archiveId: 'arch-1', image }), 'arch-1', { kind: 'invalid', message: COPY_UNREADABLE, own: false }],
    ['null', 'null', 'arch-1', { kind: 'invalid', message: COPY_UNREADABLE, own: false }],
    ['an image with a bad hash', encodeCopy('arch-1', { ...image, assetId: '../x' }), 'arch-1', { kind: 'invalid', message: COPY_UNREADABLE, own: true }],
    ['an image with a non-finite anchor', encodeCopy('arch-1', { ...image, anchors: [{ id: 'p1', bubbleId: 'b1', x: 'a' as unknown as number, y: 0 }] }), 'arch-1', { kind: 'invalid', message: COPY_UNREADABLE, own: true }],
    ['an image without anchors list', JSON.stringify({ type: 'velmora-canvas-image', archiveId: 'arch-1', image: { ...image, anchors: null } }), 'arch-1', { kind: 'invalid', message: COPY_UNREADABLE, own: true }],
  ])('decodes %s', (_name, text, archiveId, expected) => {
    expect(decodeCopy(text, archiveId)).toEqual(expected);
  });

  it('carries the object in an HTML fragment that reads as plain text elsewhere', () => {
    const text = encodeCopy('arch-1', { ...image, title: '<b>"&\'</b>' } as CanvasImage);
    const html = copyFragment(text);
    expect(html).toMatch(/^<span data-velmora-canvas="[^"<>&]*">Immagine Velmora Notes<\/span>$/);
    expect(copyFromHtml(`<meta charset="utf-8"><div>${html}</div>`)).toBe(text);
  });

  it.each<[string, string, string | null]>([
    ['no attribute', '<p>hello</p>', null],
    ['single quotes and entities written back by another editor', `<span data-velmora-canvas='%7B%22a%22%3A1%7D&amp;'>x</span>`, '{"a":1}&'],
    ['an unquoted value', '<span data-velmora-canvas=%7B%7D>x</span>', '{}'],
  ])('finds the object in HTML with %s', (_name, html, expected) => {
    expect(copyFromHtml(html)).toBe(expected);
  });

  it('refuses an attribute that cannot be URI-decoded', () => {
    expect(thrown(() => copyFromHtml('<span data-velmora-canvas="%E0%A4%A">x</span>'))).toBe(COPY_UNREADABLE);
  });

  it('writes the object, the HTML fragment and the plain text on copy', () => {
    const written: Record<string, string> = {};
    writeCopyData({ setData: (type, value) => (written[type] = value) }, 'T');
    expect(written).toEqual({ [COPY_MIME]: 'T', 'text/html': copyFragment('T'), 'text/plain': COPY_TEXT });
  });
});

interface Fake extends CanvasClipboardContext {
  messages: (string | null)[];
  added: [AssetMeta, { x: number; y: number } | null][];
  copies: CanvasImage[];
  imported: File[][];
  calls: string[];
  jobBodies: (() => Promise<void>)[];
  cancels: (() => void)[];
  state: { editing: boolean; busy: boolean; closeIdle: boolean; loaded: boolean };
  clipboard: ClipboardImage | null | Error;
  /** What the native file dialog and import answer. */
  chosen: AssetMeta | null | Error;
  refuseAdd?: string;
  refuseCopy?: string;
}

function fake(native = true): Fake {
  const ctx: Fake = {
    native,
    messages: [],
    added: [],
    copies: [],
    imported: [],
    calls: [],
    jobBodies: [],
    cancels: [],
    state: { editing: true, busy: false, closeIdle: true, loaded: true },
    clipboard: { meta },
    chosen: meta,
    client: {
      fromClipboard: async (requestId) => {
        ctx.calls.push(`read ${requestId}`);
        if (ctx.clipboard instanceof Error) throw ctx.clipboard.message;
        return ctx.clipboard;
      },
      fromFile: async (requestId) => {
        ctx.calls.push(`choose ${requestId}`);
        if (ctx.chosen instanceof Error) throw ctx.chosen.message;
        return ctx.chosen;
      },
      cancelClipboard: async (requestId) => {
        ctx.calls.push(`forget ${requestId}`);
      },
      copy: async (hash, data) => {
        ctx.calls.push(`copy ${hash} ${data}`);
      },
    },
    jobs: {
      run: (body, cancel) => {
        ctx.jobBodies.push(body);
        if (cancel) ctx.cancels.push(cancel);
        void body().catch(() => undefined);
        return ctx.jobBodies.length;
      },
    },
    archiveId: () => 'arch-1',
    loaded: () => ctx.state.loaded,
    editing: () => ctx.state.editing,
    busy: () => ctx.state.busy,
    closeIdle: () => ctx.state.closeIdle,
    addImage: (asset, position) => {
      if (ctx.refuseAdd) throw ctx.refuseAdd;
      ctx.added.push([asset, position]);
    },
    addCopy: (copy) => {
      if (ctx.refuseCopy) throw ctx.refuseCopy;
      ctx.copies.push(copy);
    },
    importFiles: (files) => {
      ctx.imported.push(files);
    },
    showMessage: (text) => {
      ctx.messages.push(text);
    },
    standardPaste: async () => {
      ctx.calls.push('standard paste');
    },
    newRequestId: () => 'req-1',
  };
  return ctx;
}

function reader(data: Record<string, string>, files: File[] = []): ClipboardReader {
  return { types: Object.keys(data), getData: (type) => data[type] ?? '', files };
}

const file = (name: string, type: string) => new File([new Uint8Array([1])], name, { type });

describe('canvasPaste', () => {
  const own = encodeCopy('arch-1', image);
  const foreign = encodeCopy('arch-2', image);

  it.each<[string, boolean, ClipboardReader, { copies: number; added: number; imported: string[]; messages: (string | null)[]; reads: number }]>([
    ['an own copy object under its type', true, reader({ [COPY_MIME]: own }), { copies: 1, added: 0, imported: [], messages: [null], reads: 0 }],
    ['an own copy object inside pasted HTML', false, reader({ 'text/html': copyFragment(own) }), { copies: 1, added: 0, imported: [], messages: [null], reads: 0 }],
    ['a foreign object, inside the application: the plain image instead', true, reader({ [COPY_MIME]: foreign }), { copies: 0, added: 1, imported: [], messages: [COPY_FOREIGN, null], reads: 1 }],
    ['a foreign object, outside, with a PNG file', false, reader({ [COPY_MIME]: foreign }, [file('a.txt', 'text/plain'), file('b.jpg', 'image/jpeg'), file('c.png', 'image/png')]), { copies: 0, added: 0, imported: ['c.png'], messages: [COPY_FOREIGN], reads: 0 }],
    ['a foreign object, outside, without files', false, reader({ 'text/html': copyFragment(foreign) }), { copies: 0, added: 0, imported: [], messages: [COPY_FOREIGN, NO_CLIPBOARD_FILE], reads: 0 }],
    ['undecodable HTML, inside the application', true, reader({ 'text/html': '<span data-velmora-canvas="%E0%A4%A">x</span>' }), { copies: 0, added: 1, imported: [], messages: [COPY_UNREADABLE, null], reads: 1 }],
    ['a too large object, outside', false, reader({ [COPY_MIME]: 'x'.repeat(MAX_COPY_CHARS + 1) }, [file('b.jpg', 'image/jpeg')]), { copies: 0, added: 0, imported: ['b.jpg'], messages: [COPY_TOO_LARGE], reads: 0 }],
    ['only files outside: a JPEG before other files', false, reader({}, [file('a.gif', 'image/gif'), file('b.jpg', 'image/jpeg')]), { copies: 0, added: 0, imported: ['b.jpg'], messages: [], reads: 0 }],
    ['only an unknown file outside: the first file', false, reader({}, [file('a.gif', 'image/gif')]), { copies: 0, added: 0, imported: ['a.gif'], messages: [], reads: 0 }],
    ['plain text inside the application: the system clipboard', true, reader({ 'text/plain': 'hello' }), { copies: 0, added: 1, imported: [], messages: [null], reads: 1 }],
  ])('%s', async (_name, native, data, expected) => {
    const ctx = fake(native);
    expect(canvasPaste(ctx, data)).toBe(true);
    await settle();
    expect(ctx.copies).toHaveLength(expected.copies);
    expect(ctx.added).toHaveLength(expected.added);
    expect(ctx.imported.flat().map((f) => f.name)).toEqual(expected.imported);
    expect(ctx.messages).toEqual(expected.messages);
    expect(ctx.calls.filter((call) => call.startsWith('read'))).toHaveLength(expected.reads);
  });

  it('shows the refusal of an own copy that fails the lesson check, and stops there', async () => {
    const ctx = fake();
    ctx.refuseCopy = 'Limite del prototipo: massimo 100 immagini canvas.';
    expect(canvasPaste(ctx, reader({ [COPY_MIME]: own }))).toBe(true);
    await settle();
    expect(ctx.messages).toEqual(['Limite del prototipo: massimo 100 immagini canvas.']);
    expect(ctx.calls).toEqual([]);
  });

  it.each<[string, Partial<Fake['state']>]>([
    ['while not editing', { editing: false }],
    ['while an operation runs', { busy: true }],
    ['while closing', { closeIdle: false }],
  ])('leaves the paste alone %s', (_name, state) => {
    const ctx = fake();
    Object.assign(ctx.state, state);
    expect(canvasPaste(ctx, reader({ [COPY_MIME]: own }))).toBe(false);
    expect(ctx.copies).toEqual([]);
    expect(ctx.jobBodies).toEqual([]);
  });
});

describe('pasteFromSystem', () => {
  it('adds the imported image where the user pointed, else leaves the place to the canvas', async () => {
    const pointed = fake();
    pasteFromSystem(pointed, { x: 5, y: 6 });
    await settle();
    expect(pointed.added).toEqual([[meta, { x: 5, y: 6 }]]);
    expect(pointed.calls).toEqual(['read req-1']);
    const free = fake();
    pasteFromSystem(free);
    await settle();
    expect(free.added).toEqual([[meta, null]]);
  });

  it.each<[string, ClipboardImage | null, string | undefined, string | undefined, { added: number; copies: number; messages: (string | null)[] }]>([
    ['an empty clipboard', null, undefined, undefined, { added: 0, copies: 0, messages: [NO_CLIPBOARD_IMAGE] }],
    ['an own copy object beside the image', { meta, canvasData: encodeCopy('arch-1', image) }, undefined, undefined, { added: 0, copies: 1, messages: [null] }],
    ['an own copy object the lesson refuses', { meta, canvasData: encodeCopy('arch-1', image) }, undefined, 'Archivio non valido: immagine canvas', { added: 0, copies: 0, messages: [COPY_INVALID] }],
    ['an own object with a broken image', { meta, canvasData: encodeCopy('arch-1', { ...image, id: '' }) }, undefined, undefined, { added: 0, copies: 0, messages: [COPY_INVALID] }],
    ['a foreign copy object: the plain image', { meta, canvasData: encodeCopy('arch-2', image) }, undefined, undefined, { added: 1, copies: 0, messages: [null] }],
    ['unreadable canvas data: the plain image', { meta, canvasData: 'garbage' }, undefined, undefined, { added: 1, copies: 0, messages: [null] }],
    ['a refused addition', { meta }, 'Limite del prototipo: massimo 100 immagini canvas.', undefined, { added: 0, copies: 0, messages: ['Limite del prototipo: massimo 100 immagini canvas.'] }],
  ])('with %s', async (_name, clipboard, refuseAdd, refuseCopy, expected) => {
    const ctx = fake();
    ctx.clipboard = clipboard;
    ctx.refuseAdd = refuseAdd;
    ctx.refuseCopy = refuseCopy;
    expect(pasteFromSystem(ctx)).toBe(true);
    await settle();
    expect(ctx.added).toHaveLength(expected.added);
    expect(ctx.copies).toHaveLength(expected.copies);
    expect(ctx.messages).toEqual(expected.messages);
  });

  it('fails the job on a read failure, retries with the same request id, and forgets it when cancelled', async () => {
    const ctx = fake();
    ctx.clipboard = new Error('Immagine non valida: troncata');
    pasteFromSystem(ctx);
    await settle();
    let failure: unknown = null;
    await ctx.jobBodies[0]!().catch((error: unknown) => (failure = error));
    expect(failure).toBe('Immagine non valida: troncata');
    ctx.clipboard = { meta };
    await ctx.jobBodies[0]!();
    expect(ctx.calls).toEqual(['read req-1', 'read req-1', 'read req-1']);
    expect(ctx.added).toHaveLength(1);
    ctx.cancels[0]!();
    await settle();
    expect(ctx.calls.at(-1)).toBe('forget req-1');
  });

  it('is refused while not editing', () => {
    const ctx = fake();
    ctx.state.editing = false;
    expect(pasteFromSystem(ctx)).toBe(false);
    expect(ctx.jobBodies).toEqual([]);
  });
});

describe('insertFromFile', () => {
  it.each<[string, AssetMeta | null, string | undefined, { added: number; messages: (string | null)[] }]>([
    ['a chosen file', meta, undefined, { added: 1, messages: [null] }],
    ['a cancelled dialog: nothing, and nothing said', null, undefined, { added: 0, messages: [] }],
    ['a chosen file the lesson refuses', meta, 'Limite del prototipo: massimo 100 immagini canvas.', { added: 0, messages: ['Limite del prototipo: massimo 100 immagini canvas.'] }],
  ])('with %s', async (_name, chosen, refuseAdd, expected) => {
    const ctx = fake();
    ctx.chosen = chosen;
    ctx.refuseAdd = refuseAdd;
    expect(insertFromFile(ctx, { x: 5, y: 6 })).toBe(true);
    await settle();
    expect(ctx.added).toEqual(expected.added === 1 ? [[meta, { x: 5, y: 6 }]] : []);
    expect(ctx.messages).toEqual(expected.messages);
    expect(ctx.calls).toEqual(['choose req-1']);
  });

  it('fails the job with the import refusal, retries with the same request id, and forgets it when cancelled', async () => {
    const ctx = fake();
    ctx.chosen = new Error('PNG incompleto');
    insertFromFile(ctx);
    await settle();
    let failure: unknown = null;
    await ctx.jobBodies[0]!().catch((error: unknown) => (failure = error));
    expect(failure).toBe('PNG incompleto');
    expect(ctx.added).toEqual([]);
    ctx.cancels[0]!();
    await settle();
    expect(ctx.calls).toEqual(['choose req-1', 'choose req-1', 'forget req-1']);
  });

  it.each<[string, Partial<Fake['state']>]>([
    ['while not editing', { editing: false }],
    ['while an operation runs', { busy: true }],
    ['while closing', { closeIdle: false }],
  ])('opens no dialog %s', (_name, state) => {
    const ctx = fake();
    Object.assign(ctx.state, state);
    expect(insertFromFile(ctx)).toBe(false);
    expect(ctx.jobBodies).toEqual([]);
    expect(ctx.calls).toEqual([]);
  });
});

describe('nativePaste', () => {
  it.each<[string, Parameters<typeof nativePaste>[1], Partial<Fake['state']>, string[]]>([
    ['the sink pastes an image', 'sink', {}, ['read req-1']],
    ['the canvas itself pastes an image', 'canvas', {}, ['read req-1']],
    ['the canvas while not editing does nothing', 'canvas', { editing: false }, []],
    ['a text field gets its ordinary paste', 'field', {}, ['standard paste']],
    ['outside the canvas, the ordinary paste', 'outside', { editing: false }, ['standard paste']],
    ['no image while an operation runs', 'sink', { busy: true }, []],
    ['no image while closing', 'canvas', { closeIdle: false }, []],
    ['no image before a lesson is loaded', 'sink', { loaded: false }, []],
    // The password field of a dialog asked for by a running operation (unlock, change password).
    ['a field pastes while an operation runs', 'field', { busy: true }, ['standard paste']],
    ['a field pastes before a lesson is loaded', 'field', { loaded: false }, ['standard paste']],
    ['a field pastes while closing', 'field', { closeIdle: false }, ['standard paste']],
  ])('%s', async (_name, place, state, calls) => {
    const ctx = fake();
    Object.assign(ctx.state, state);
    nativePaste(ctx, place);
    await settle();
    expect(ctx.calls).toEqual(calls);
  });

  it('shows a failed ordinary paste as a media error', async () => {
    const ctx = fake();
    ctx.standardPaste = () => Promise.reject('Incolla non riuscito');
    nativePaste(ctx, 'field');
    await settle();
    expect(ctx.messages).toEqual(['Incolla non riuscito']);
  });

  it('classifies the focus', () => {
    const canvas = { tagName: 'DIV', children: new Set<object>() };
    const sink = { tagName: 'DIV', isContentEditable: true };
    const card = { tagName: 'BUTTON' };
    const title = { tagName: 'INPUT' };
    const elsewhere = { tagName: 'BUTTON' };
    const region = { contains: (other: object) => other === canvas || other === sink || other === card || other === title };
    expect(focusPlace(sink, region, sink)).toBe('sink');
    expect(focusPlace(card, region, sink)).toBe('canvas');
    expect(focusPlace(canvas, region, sink)).toBe('canvas');
    expect(focusPlace(title, region, sink)).toBe('field');
    expect(focusPlace({ tagName: 'DIV', isContentEditable: true }, region, sink)).toBe('field');
    expect(focusPlace(elsewhere, region, sink)).toBe('outside');
    expect(focusPlace(null, region, sink)).toBe('outside');
  });
});

describe('copy', () => {
  it('inside the application writes the image with its copy object as a job, after the copy event', async () => {
    const ctx = fake();
    copyToSystem(ctx, image);
    await untilTheClockMoves();
    // The event's own clipboard write comes first: nothing is sent before the event ended.
    expect(ctx.calls).toEqual([]);
    await afterEvent();
    expect(ctx.jobBodies).toHaveLength(1);
    expect(ctx.calls).toEqual([`copy ${HASH} ${encodeCopy('arch-1', image)}`]);
  });

  it('"Copia" inside the application copies any image natively', async () => {
    const ctx = fake();
    await copyButton(ctx, image, 'image/jpeg', () => Promise.reject(new Error('not read')));
    await afterEvent();
    expect(ctx.calls).toHaveLength(1);
  });

  it('"Copia" outside writes a PNG with the fragment and text to the browser clipboard', async () => {
    const ctx = fake(false);
    const written: Record<string, Blob>[] = [];
    ctx.writeBrowserClipboard = async (items) => {
      written.push(items);
    };
    await copyButton(ctx, image, 'image/png', async () => new Blob([new Uint8Array([1, 2])], { type: 'image/png' }));
    expect(Object.keys(written[0]!)).toEqual(['image/png', 'text/html', 'text/plain']);
    expect(await written[0]!['text/html']!.text()).toBe(copyFragment(encodeCopy('arch-1', image)));
    expect(ctx.messages).toEqual([null]);
  });

  it.each<[string, string, boolean]>([
    ['a JPEG', 'image/jpeg', true],
    ['a PNG without a browser clipboard', 'image/png', false],
  ])('"Copia" outside refuses %s', async (_name, mime, writer) => {
    const ctx = fake(false);
    if (writer) ctx.writeBrowserClipboard = async () => undefined;
    await copyButton(ctx, image, mime, async () => new Blob());
    expect(ctx.messages).toEqual([SYSTEM_COPY_UNAVAILABLE]);
  });
});
