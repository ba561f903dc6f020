import { describe, expect, it } from 'vitest';
import type { AssetMeta, CanvasImage, Point, Workspace } from '../notebook/types';
import { block, bubble, lesson } from '../canvas/fixtures';
import { CanvasImages, keepPointsInLesson, type ImageImporter } from './controller';
import { checkWorkspace } from '../notebook/check';
import { restoreLessonBubbles } from '../notebook/bubbles';
import { ASSET_LIMIT, IMAGE_LIMIT, IMPORT_LIMIT } from './operations';

const hash = (n: number) => n.toString(16).padStart(64, '0');
const meta = (n: number): AssetMeta => ({ id: hash(n), mime: 'image/png', width: 200, height: 100, byteLength: 10 });
const image = (id: string, extra: Partial<CanvasImage> = {}): CanvasImage => ({
  id,
  assetId: hash(1),
  position: { x: 0, y: 0 },
  width: 200,
  layer: 3001,
  anchors: [],
  ...extra,
});

/** A file whose bytes stand for the asset number it will become. */
const file = (n: number) => new Blob([String(n)]);

interface Harness {
  images: CanvasImages;
  workspace(): Workspace;
  jobs: { run: () => Promise<void>; cancel?: () => void }[];
  messages: (string | null)[];
  selected: (string | null)[];
  updates: number;
  setEditing(value: boolean): void;
  setBlocked(value: boolean): void;
  importer: ImageImporter & { calls: number; failOn?: number };
  /** What the controller asked the canvas for free places. */
  asked: { sizes: readonly { width: number; height: number }[]; near?: Point }[];
}

/** The free places the fake canvas hands out, one after another. */
const FREE = [
  { x: 600, y: 300 },
  { x: 900, y: 300 },
];

function harness(start: Partial<Workspace> = {}): Harness {
  let current: Workspace = { ...lesson([block('b1')], [bubble('u1')]), version: 1, assets: { [hash(1)]: meta(1) }, ...start } as Workspace;
  let editing = true;
  let blocked = false;
  const state = {
    jobs: [] as { run: () => Promise<void>; cancel?: () => void }[],
    messages: [] as (string | null)[],
    selected: [] as (string | null)[],
    updates: 0,
    asked: [] as Harness['asked'],
  };
  const importer = {
    calls: 0,
    failOn: undefined as number | undefined,
    async import(blob: Blob) {
      importer.calls += 1;
      const n = Number(await blob.text());
      if (n === importer.failOn) throw 'Formato non supportato o corrotto: usa PNG o JPEG.';
      return meta(n);
    },
  };
  const images = new CanvasImages(
    {
      current: () => current,
      // As the session does: every update restores the bubbles its anchors name.
      update: (change) => {
        current = restoreLessonBubbles(change(current));
        state.updates += 1;
      },
      track: (run, cancel) => state.jobs.push({ run, cancel }),
    },
    { editing: () => editing, blocked: () => blocked },
    {
      select: (id) => state.selected.push(id),
      spots: (sizes, near) => {
        state.asked.push({ sizes, near });
        return sizes.map((_, index) => FREE[index]!);
      },
      feedback: (text) => state.messages.push(text),
      importer: () => importer,
    },
  );
  return {
    images,
    workspace: () => current,
    ...state,
    get updates() {
      return state.updates;
    },
    setEditing: (value) => (editing = value),
    setBlocked: (value) => (blocked = value),
    importer,
  } as Harness;
}

describe('importing files', () => {
  it('imports each file in order as one job, places them at the drop point stepped by 28 px and selects the last', async () => {
    const h = harness();
    expect(h.images.importFiles([file(2), file(3)], { x: 10, y: 20 })).toBe(true);
    expect(h.jobs).toHaveLength(1);
    await h.jobs[0]!.run();
    const images = h.workspace().images!;
    expect(images.map((item) => [item.assetId, item.position])).toEqual([
      [hash(2), { x: 10, y: 20 }],
      [hash(3), { x: 38, y: 48 }],
    ]);
    expect(h.selected.at(-1)).toBe(images[1]!.id);
    // One undo removes the whole import.
    expect(h.images.undo()).toBe(true);
    expect(h.workspace().images).toEqual([]);
  });

  it('without a drop point each image takes a free place of the canvas, asked for at the size it is drawn', async () => {
    const h = harness();
    h.images.importFiles([file(2), file(3)], null);
    await h.jobs[0]!.run();
    expect(h.workspace().images!.map((item) => item.position)).toEqual(FREE);
    // 200 × 100 pictures under their 36 px header, asked for together so they do not overlap.
    expect(h.asked).toEqual([{ sizes: [{ width: 200, height: 136 }, { width: 200, height: 136 }], near: undefined }]);
  });

  it.each([
    ['21 files import none', {}, 21, IMPORT_LIMIT],
    ['files past 100 images import none', { images: Array.from({ length: 99 }, (_, i) => image(`i${i}`)) }, 2, IMAGE_LIMIT],
  ])('%s and read nothing', (_name, start, count, message) => {
    const h = harness(start as Partial<Workspace>);
    const before = h.workspace();
    expect(h.images.importFiles(Array.from({ length: count }, (_, i) => file(i + 2)), null)).toBe(false);
    expect(h.jobs).toHaveLength(0);
    expect(h.importer.calls).toBe(0);
    expect(h.messages).toEqual([message]);
    expect(h.workspace()).toBe(before);
  });

  it('checks the asset limit for the whole set before adding any, and the job keeps failing', async () => {
    const assets = Object.fromEntries(Array.from({ length: 999 }, (_, i) => [hash(i + 1), meta(i + 1)]));
    const h = harness({ assets });
    const before = h.workspace();
    h.images.importFiles([file(5000), file(5001)], null);
    await expect(h.jobs[0]!.run()).rejects.toBe(ASSET_LIMIT);
    expect(h.workspace()).toBe(before);
    expect(h.images.history.canUndo).toBe(false);
  });

  it('a file that fails stops the import before anything is added; a retry runs it again', async () => {
    const h = harness();
    h.importer.failOn = 3;
    h.images.importFiles([file(2), file(3)], null);
    await expect(h.jobs[0]!.run()).rejects.toBe('Formato non supportato o corrotto: usa PNG o JPEG.');
    expect(h.workspace().images).toEqual([]);
    h.importer.failOn = undefined;
    await h.jobs[0]!.run();
    expect(h.workspace().images).toHaveLength(2);
  });

  it.each([
    ['while not editing', (h: Harness) => h.setEditing(false)],
    ['while busy or closing', (h: Harness) => h.setBlocked(true)],
  ])('is refused %s', (_name, prepare) => {
    const h = harness();
    prepare(h);
    expect(h.images.importFiles([file(2)], null)).toBe(false);
    expect(h.jobs).toHaveLength(0);
  });

  it('adds nothing when the lesson was left while the bytes were stored', async () => {
    const h = harness();
    h.images.importFiles([file(2)], null);
    const other = { ...h.workspace(), id: 'another' };
    // Switch the active lesson behind the job's back.
    (h.images as unknown as { session: { update(change: (w: Workspace) => Workspace): void } }).session.update(() => other);
    await h.jobs[0]!.run();
    expect(h.workspace().images).toEqual([]);
  });
});

describe('the image-changing step', () => {
  it('records a change once and shows refusals without changing the lesson', () => {
    const h = harness({ images: Array.from({ length: 100 }, (_, i) => image(`i${i}`)) });
    const before = h.workspace();
    h.images.duplicate('i0');
    expect(h.workspace()).toBe(before);
    expect(h.messages).toEqual([IMAGE_LIMIT]);
    h.images.forward('i0');
    expect(h.workspace().images![0]!.layer).toBe(3002);
    expect(h.images.history.depth).toEqual({ past: 1, future: 0 });
  });

  it('a duplicate takes the free place closest to 36 px past the original, selected, in one undo', () => {
    const h = harness({ images: [image('a', { position: { x: 40, y: 60 } })] });
    h.images.duplicate('a');
    const [original, copy] = h.workspace().images!;
    expect(original!.position).toEqual({ x: 40, y: 60 });
    expect(h.asked).toEqual([{ sizes: [{ width: 200, height: 136 }], near: { x: 76, y: 96 } }]);
    expect(copy!.position).toEqual(FREE[0]);
    expect(h.selected.at(-1)).toBe(copy!.id);
    h.images.undo();
    expect(h.workspace().images!.map((item) => item.id)).toEqual(['a']);
  });

  it('a change that changes nothing records nothing', () => {
    const h = harness({ images: [image('a', { position: { x: 5, y: 5 } })] });
    h.images.moveTo('a', { x: 5, y: 5 });
    expect(h.images.history.canUndo).toBe(false);
    expect(h.updates).toBe(0);
  });

  it('deleting deselects; undo brings the image back, redo removes it again', () => {
    const h = harness({ images: [image('a'), image('b')] });
    h.images.noteSelection('a');
    h.images.remove('a');
    expect(h.selected).toEqual([null]);
    expect(h.workspace().images!.map((item) => item.id)).toEqual(['b']);
    h.images.noteSelection(null);
    h.images.undo();
    expect(h.workspace().images!.map((item) => item.id)).toEqual(['a', 'b']);
    h.images.noteSelection('a');
    h.images.redo();
    expect(h.workspace().images!.map((item) => item.id)).toEqual(['b']);
    expect(h.selected.at(-1)).toBeNull();
  });

  it('nothing changes while not editing, undo included', () => {
    const h = harness({ images: [image('a')] });
    h.images.resize('a', 400);
    h.setEditing(false);
    expect(h.images.undo()).toBe(false);
    h.images.resize('a', 500);
    expect(h.workspace().images![0]!.width).toBe(400);
  });

  it('a point with a new bubble is one undo step for the image list; the bubble stays', () => {
    const h = harness({ images: [image('a', { position: { x: 10, y: 10 }, width: 300 })] });
    h.images.addAnchor('a', { x: 0.5, y: 0.5 }, { kind: 'new', title: 'Nuovo approfondimento', body: 'Scrivi qui la tua spiegazione.' });
    const anchor = h.workspace().images![0]!.anchors[0]!;
    // The bubble takes the free place closest to its default beside the image.
    expect(h.asked).toEqual([{ sizes: [{ width: 340, height: 270 }], near: { x: 360, y: 10 } }]);
    expect(h.workspace().bubbles[anchor.bubbleId]!.position).toEqual(FREE[0]);
    h.images.undo();
    expect(h.workspace().images![0]!.anchors).toEqual([]);
    expect(h.workspace().bubbles[anchor.bubbleId]).toBeDefined();
  });
});

describe('pasting a canvas copy object of this notebook', () => {
  const copied = image('src', {
    position: { x: 100, y: 50 },
    width: 320,
    layer: 4000,
    anchors: [
      { id: 'p1', bubbleId: 'u1', x: 0.1, y: 0.2 },
      { id: 'p2', bubbleId: 'elsewhere', x: 0.3, y: 0.4 },
      { id: 'p3', bubbleId: 'elsewhere', x: 0.5, y: 0.6 },
    ],
  });

  it('adds a copy with new ids in the free place closest to 36 px further, keeping its settings, selected and undoable', () => {
    const h = harness();
    h.images.paste(copied, () => undefined);
    const pasted = h.workspace().images![0]!;
    expect(h.asked).toEqual([{ sizes: [{ width: 320, height: 196 }], near: { x: 136, y: 86 } }]);
    expect(pasted).toMatchObject({ position: FREE[0], width: 320, layer: 4000, assetId: copied.assetId });
    expect(pasted.id).not.toBe('src');
    expect(pasted.anchors.map((anchor) => anchor.id)).not.toContain('p1');
    expect(h.selected.at(-1)).toBe(pasted.id);
    h.images.undo();
    expect(h.workspace().images).toEqual([]);
  });

  it('points whose bubbles live in another lesson get one new bubble per old one, recovered here', () => {
    const h = harness();
    h.images.paste(copied, () => undefined);
    const [kept, moved1, moved2] = h.workspace().images![0]!.anchors;
    expect(kept!.bubbleId).toBe('u1');
    expect(moved1!.bubbleId).not.toBe('elsewhere');
    expect(moved2!.bubbleId).toBe(moved1!.bubbleId);
    const recovered = h.workspace().bubbles[moved1!.bubbleId];
    expect(recovered).toMatchObject({ recovered: true, title: 'Collegamento immagine recuperato' });
    // The notebook-wide identity rule holds with the lesson the copy came from beside it.
    const other = { ...lesson([block('b9')], [bubble('elsewhere')]), id: 'lesson-2', title: 'Altra' };
    const notebook = {
      ...h.workspace(),
      navigation: {
        nodes: [
          { id: 'lesson', kind: 'lesson', title: 'Lezione', parentId: null, order: 0, expanded: false, createdAt: '2026-01-01T00:00:00.000Z', updatedAt: '2026-01-01T00:00:00.000Z', deletedAt: null },
          { id: 'lesson-2', kind: 'lesson', title: 'Altra', parentId: null, order: 1, expanded: false, createdAt: '2026-01-01T00:00:00.000Z', updatedAt: '2026-01-01T00:00:00.000Z', deletedAt: null },
        ],
        documents: { 'lesson-2': other },
      },
    } as Workspace;
    expect(() => checkWorkspace(notebook)).not.toThrow();
  });

  it('leaves an image whose points are all at home unchanged', () => {
    const home = image('a', { anchors: [{ id: 'p1', bubbleId: 'u1', x: 0, y: 0 }] });
    const h = harness();
    expect(keepPointsInLesson(home, h.workspace())).toBe(home);
  });

  it('refuses at 100 images and when the lesson check refuses, changing nothing', () => {
    const full = harness({ images: Array.from({ length: 100 }, (_, i) => image(`i${i}`)) });
    expect(() => full.images.paste(copied, () => undefined)).toThrow(IMAGE_LIMIT);
    const h = harness();
    const before = h.workspace();
    expect(() =>
      h.images.paste(copied, () => {
        throw 'Archivio non valido: immagine canvas';
      }),
    ).toThrow('Archivio non valido: immagine canvas');
    expect(h.workspace()).toBe(before);
  });
});
