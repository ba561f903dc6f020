import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { getSchema, type Editor } from '@tiptap/core';
import { Node as ProseMirrorNode } from '@tiptap/pm/model';
import { EditorState, TextSelection, type Transaction } from '@tiptap/pm/state';
import { history, undo } from '@tiptap/pm/history';
import type { AssetMeta } from '../notebook/types';
import { settle } from '../testing/fakeHost';
import { doc, p, text } from '../canvas/fixtures';
import type { BubbleMedia } from '../media/bubbleMedia';
import { editorExtensions } from './extensions';
import { pasteRange, pasteRangesPlugin } from './pasteRanges';
import { startBubblePaste } from './bubbleImagePaste';
import { EDITOR_CLOSED, NO_BUBBLE_CLIPBOARD_IMAGE, PASTE_POSITION_LOST } from './bubblePaste';

// Runs on the fake clock: `settle` plays every pending timer, so a check that nothing happened
// still holds however late it would have happened.
beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

const schema = getSchema(editorExtensions('bubble'));
const META: AssetMeta = { id: 'c'.repeat(64), mime: 'image/png', width: 64, height: 40, byteLength: 300 };
const LIMIT = 'Limite di 1000 immagini distinte raggiunto. Annulla l’importazione e usa un nuovo archivio.';

/** An editor without a page: a state, a dispatch, and nothing drawn. */
function fakeEditor() {
  let state = EditorState.create({
    schema,
    doc: ProseMirrorNode.fromJSON(schema, doc(p(text('alpha beta')))),
    plugins: [pasteRangesPlugin(), history()],
  });
  const editor = {
    isDestroyed: false,
    schema,
    get state() {
      return state;
    },
    view: {
      get state() {
        return state;
      },
      dispatch(tr: Transaction) {
        state = state.apply(tr);
      },
      nodeDOM: () => null,
    },
    select(from: number, to = from) {
      state = state.apply(state.tr.setSelection(TextSelection.create(state.doc, from, to)));
    },
    json: () => state.doc.toJSON(),
  };
  return editor;
}

type Outcome = { meta: AssetMeta } | null | 'fail';

/** Media whose clipboard answers are scripted per read, with jobs that can be run again. */
function fakeMedia(clipboard: Outcome[]) {
  const calls: string[] = [];
  const added: AssetMeta[][] = [];
  const jobs: { body: () => Promise<void>; cancel?: (reason: 'user' | 'refused') => void; error?: unknown }[] = [];
  let refuseAssets = false;
  const media: BubbleMedia = {
    client: {
      import: async () => {
        calls.push('import');
        return META;
      },
      info: async () => META,
      fromClipboard: async (requestId) => {
        calls.push(`read ${requestId}`);
        const next = clipboard.shift() ?? null;
        if (next === 'fail') throw 'Immagine non valida: troncata';
        return next;
      },
      cancelClipboard: async (requestId) => {
        calls.push(`forget ${requestId}`);
      },
    },
    jobs: {
      run: (body, cancel) => {
        const job: (typeof jobs)[number] = { body, cancel };
        jobs.push(job);
        body().catch((error: unknown) => (job.error = error));
        return jobs.length;
      },
      cancel: (id) => jobs[id - 1]?.cancel?.('user'),
      retry: async () => true,
    },
    knownAsset: () => undefined,
    addAssets: (metas) => {
      if (refuseAssets) throw LIMIT;
      added.push([...metas]);
    },
  };
  return { media, calls, added, jobs, refuse: () => (refuseAssets = true) };
}

function start(kind: 'file' | 'system', clipboard: Outcome[] = [{ meta: META }]) {
  const editor = fakeEditor();
  editor.select(7, 11); // "beta"
  const fake = fakeMedia(clipboard);
  const reports: (string | null)[] = [];
  let ids = 0;
  let current: typeof editor | null = editor;
  const file = new File([new Uint8Array([1])], 'a.png', { type: 'image/png' });
  const offer = kind === 'file' ? { types: ['Files'], getData: () => '', files: [file] } : { types: [], getData: () => '', files: [] };
  startBubblePaste(
    {
      media: fake.media,
      editor: () => current as unknown as Editor,
      report: (message) => reports.push(message),
      newId: () => `id${++ids}`,
    },
    editor as unknown as Editor,
    kind,
    offer,
  );
  return { editor, reports, ...fake, close: () => (current = null) };
}

const image = { type: 'managedImage', attrs: { assetId: META.id, width: 280, alt: 'Immagine' } };

describe('a paste of images into a bubble', () => {
  it('imports an image file and replaces the selection with the image and an empty paragraph, as one undo step', async () => {
    const { editor, calls, added, reports } = start('file');
    await settle();
    expect(calls).toEqual(['import']);
    expect(added).toEqual([[META]]);
    expect(editor.json()).toEqual(doc(p(text('alpha ')), image, { type: 'paragraph' }));
    expect(reports).toEqual([null]);
    undo(editor.view.state, editor.view.dispatch);
    expect(editor.json()).toEqual(doc(p(text('alpha beta'))));
  });

  it('reads the system clipboard under one request id, also when retried, and tells its absence', async () => {
    const { editor, calls, jobs, reports } = start('system', ['fail', null, { meta: META }]);
    await settle();
    expect(jobs[0]!.error).toBe('Immagine non valida: troncata');
    expect(reports).toEqual(['Immagine non valida: troncata']);
    await expect(jobs[0]!.body()).rejects.toBe(NO_BUBBLE_CLIPBOARD_IMAGE);
    await jobs[0]!.body();
    expect(calls).toEqual(['read id2', 'read id2', 'read id2']);
    expect(reports).toEqual(['Immagine non valida: troncata', NO_BUBBLE_CLIPBOARD_IMAGE, null]);
    expect(editor.json()).toEqual(doc(p(text('alpha ')), image, { type: 'paragraph' }));
  });

  it('gives up: the clipboard request is forgotten and so is the recorded range', async () => {
    const { editor, calls, jobs } = start('system', ['fail']);
    await settle();
    expect(pasteRange(editor.state, 'id1')).toBeDefined();
    jobs[0]!.cancel!('user');
    await settle();
    expect(calls).toEqual(['read id2', 'forget id2']);
    expect(pasteRange(editor.state, 'id1')).toBeUndefined();
  });

  it.each<[string, (setup: ReturnType<typeof start>) => void, string]>([
    ['the editor was closed', (setup) => setup.close(), EDITOR_CLOSED],
    ['the notebook is at its image limit', (setup) => setup.refuse(), LIMIT],
    [
      'the text around the selection was replaced',
      ({ editor }) => editor.view.dispatch(editor.state.tr.replaceWith(0, editor.state.doc.content.size, schema.nodes.paragraph!.create(null, schema.text('nuovo')))),
      PASTE_POSITION_LOST,
    ],
  ])('is refused when %s, and the text stays as it was', async (_name, before, message) => {
    const setup = start('system', [{ meta: META }]);
    const { jobs, reports, editor } = setup;
    // The first attempt waits for the clipboard: change the world in between.
    before(setup);
    await settle();
    expect(jobs[0]!.error).toBe(message);
    expect(reports).toEqual([message]);
    expect(JSON.stringify(editor.json())).not.toContain('managedImage');
  });
});
