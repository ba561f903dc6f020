import { describe, expect, it } from 'vitest';
import { must } from '../testing/results';
import type { AssetMeta, CanvasImage, Lesson } from '../notebook/types';
import { validateDocument } from '../notebook/validate';
import { block, bubble, lesson } from '../canvas/fixtures';
import {
  ASSET_LIMIT,
  IMAGE_LIMIT,
  IMPORT_LIMIT,
  addAssets,
  addCanvasImage,
  addCanvasImages,
  addImageAnchor,
  bringForward,
  duplicateImage,
  aspectRatio,
  imageHeight,
  importPosition,
  importRefusal,
  keyWidth,
  moveImage,
  removeImage,
  removeImageAnchor,
  resizeImage,
  sendBackward,
  surfaceFraction,
} from './operations';

const hash = (n: number) => n.toString(16).padStart(64, '0');
const meta = (n: number, width = 800, height = 600): AssetMeta => ({
  id: hash(n),
  mime: n % 2 === 0 ? 'image/png' : 'image/jpeg',
  width,
  height,
  byteLength: 1000 + n,
});
const image = (id: string, layer: number, extra: Partial<CanvasImage> = {}): CanvasImage => ({
  id,
  assetId: hash(1),
  position: { x: 10, y: 20 },
  width: 300,
  layer,
  anchors: [],
  ...extra,
});
const withImages = (images: CanvasImage[], assets: AssetMeta[] = [meta(1)]): Lesson => ({
  ...lesson([block('b1')], [bubble('u1')]),
  images,
  assets: Object.fromEntries(assets.map((asset) => [asset.id, asset])),
});
const many = (count: number) => Array.from({ length: count }, (_, i) => image(`i${i}`, 3001 + i));
/** The lesson passes the same document check the native side applies. */
const valid = (value: Lesson) => expect(validateDocument(JSON.stringify({ ...value, version: 1 }))).toBeNull();

describe('adding canvas images', () => {
  it('gives the first image layer 3001, its natural width up to 480, no anchors, and the asset', () => {
    const { lesson: after, ids } = must(addCanvasImage(withImages([], []), meta(2, 1920, 1080), { x: 5, y: 6 }, 'img-1'));
    expect(ids).toEqual(['img-1']);
    expect(after.images).toEqual([{ id: 'img-1', assetId: hash(2), position: { x: 5, y: 6 }, width: 480, layer: 3001, anchors: [] }]);
    expect(after.assets).toEqual({ [hash(2)]: meta(2, 1920, 1080) });
    valid(after);
  });

  it.each([
    ['a tiny asset is widened to 96', meta(2, 20, 20), [], 96, 3001],
    ['a 200 px asset keeps 200', meta(2, 200, 100), [], 200, 3001],
    ['goes above the highest layer', meta(2), [image('a', 5000), image('b', 20)], 480, 5001],
    ['never above 10000', meta(2), [image('a', 10000)], 480, 10000],
    ['low layers still start at 3001', meta(2), [image('a', 7)], 480, 3001],
  ])('%s', (_name, asset, images, width, layer) => {
    const { lesson: after, ids } = must(addCanvasImage(withImages(images), asset, { x: 0, y: 0 }));
    const added = after.images!.find((item) => item.id === ids[0])!;
    expect([added.width, added.layer]).toEqual([width, layer]);
  });

  it('refuses the 101st image and leaves the lesson unchanged', () => {
    const before = withImages(many(100));
    const snapshot = JSON.stringify(before);
    expect(addCanvasImage(before, meta(2), { x: 0, y: 0 })).toEqual({ ok: false, error: IMAGE_LIMIT });
    expect(JSON.stringify(before)).toBe(snapshot);
    expect(addCanvasImages(withImages(many(99)), [meta(2), meta(3)], () => ({ x: 0, y: 0 }))).toEqual({ ok: false, error: IMAGE_LIMIT });
    expect(must(addCanvasImages(withImages(many(98)), [meta(2), meta(3)], () => ({ x: 0, y: 0 }))).lesson.images).toHaveLength(100);
  });

  it('adds a whole set with increasing layers in the given order', () => {
    const { lesson: after, ids } = must(addCanvasImages(withImages([]), [meta(2), meta(3), meta(2)], (i) => importPosition(i, { x: 100, y: 50 }, { x: 0, y: 0 })));
    expect(after.images!.map((item) => [item.layer, item.position.x, item.position.y])).toEqual([
      [3001, 100, 50],
      [3002, 128, 78],
      [3003, 156, 106],
    ]);
    expect(new Set(ids).size).toBe(3);
    expect(Object.keys(after.assets!).sort()).toEqual([hash(1), hash(2), hash(3)]);
    valid(after);
  });
});

describe('the asset catalog limit', () => {
  const full = (count: number) => withImages([], Array.from({ length: count }, (_, i) => meta(i + 1)));

  it.each([
    ['a new asset at 999 known', 999, [meta(5000)], 1000],
    ['a known asset at 1000', 1000, [meta(7)], 1000],
    ['the same new hash twice counts once', 999, [meta(5000), meta(5000)], 1000],
  ])('accepts %s', (_name, known, added, total) => {
    expect(Object.keys(must(addAssets(full(known), added)).assets!)).toHaveLength(total);
  });

  it.each([
    ['one new asset at 1000 known', 1000, [meta(5000)]],
    ['two new assets at 999 known', 999, [meta(5000), meta(5001)]],
  ])('refuses %s', (_name, known, added) => {
    expect(addAssets(full(known), added)).toEqual({ ok: false, error: ASSET_LIMIT });
  });

  it('returns the lesson itself when every asset is known', () => {
    const before = full(3);
    expect(must(addAssets(before, [meta(2)]))).toBe(before);
  });
});

describe('import refusals before any file is read', () => {
  it.each([
    ['20 files', 0, 20, null],
    ['21 files import none', 0, 21, IMPORT_LIMIT],
    ['files that would pass 100 images', 95, 6, IMAGE_LIMIT],
    ['files that reach exactly 100', 95, 5, null],
  ])('%s', (_name, existing, files, expected) => {
    expect(importRefusal(withImages(many(existing)), files)).toBe(expected);
  });

  it('without a drop point every image goes to the default position', () => {
    expect(importPosition(3, null, { x: 7, y: 8 })).toEqual({ x: 7, y: 8 });
  });
});

describe('duplicating', () => {
  it('copies deeply with a new id, 36 px right and down, new anchor ids and the same bubbles', () => {
    const source = image('src', 3001, { anchors: [{ id: 'a1', bubbleId: 'u1', x: 0.2, y: 0.3 }] });
    const before = withImages([source]);
    const { lesson: after, ids } = must(duplicateImage(before, 'src', 'copy'));
    expect(ids).toEqual(['copy']);
    const copy = after.images![1]!;
    expect(copy).toMatchObject({ id: 'copy', position: { x: 46, y: 56 }, width: 300, layer: 3001 });
    expect(copy.anchors).toHaveLength(1);
    expect(copy.anchors[0]!.id).not.toBe('a1');
    expect(copy.anchors[0]).toMatchObject({ bubbleId: 'u1', x: 0.2, y: 0.3 });
    expect(after.images![0]).toBe(source);
    copy.anchors[0]!.x = 0.9;
    expect(source.anchors[0]!.x).toBe(0.2);
    valid(after);
  });

  it('refuses at 100 images', () => {
    expect(duplicateImage(withImages(many(100)), 'i0')).toEqual({ ok: false, error: IMAGE_LIMIT });
  });
});

describe('layering', () => {
  it.each([
    ['"Avanti" on the only image', [image('a', 3001)], 'a', 'forward', 3002],
    ['"Indietro" on the only image of layer 3001 gives 999', [image('a', 3001)], 'a', 'backward', 999],
    ['"Indietro" on the only image of layer 1000 gives 999', [image('a', 1000)], 'a', 'backward', 999],
    ['"Indietro" below a low image', [image('a', 3001), image('b', 40)], 'a', 'backward', 39],
    ['"Indietro" never below 0', [image('a', 3001), image('b', 0)], 'a', 'backward', 0],
    ['"Avanti" above the highest', [image('a', 10), image('b', 4000)], 'a', 'forward', 4001],
    ['"Avanti" never above 10000', [image('a', 10), image('b', 10000)], 'a', 'forward', 10000],
  ])('%s', (_name, images, id, direction, layer) => {
    const before = withImages(images);
    const after = direction === 'forward' ? bringForward(before, id) : sendBackward(before, id);
    expect(after.images!.find((item) => item.id === id)!.layer).toBe(layer);
    for (const other of before.images!.filter((item) => item.id !== id)) expect(after.images).toContain(other);
  });
});

describe('anchors', () => {
  const start = () => withImages([image('img', 3001, { position: { x: 100, y: 200 }, width: 320 })]);
  const texts = { kind: 'new' as const, title: 'Nuovo approfondimento', body: 'Scrivi qui la tua spiegazione.' };

  it('"Nuova bollicina" creates an open bubble at image x + width + 50, y', () => {
    const added = addImageAnchor(start(), 'img', { x: 0.25, y: 0.75 }, texts, { anchor: 'p1', bubble: 'nb' })!;
    expect(added).toMatchObject({ anchorId: 'p1', bubbleId: 'nb' });
    expect(added.lesson.images![0]!.anchors).toEqual([{ id: 'p1', bubbleId: 'nb', x: 0.25, y: 0.75 }]);
    expect(added.lesson.bubbles.nb).toMatchObject({ position: { x: 470, y: 200 }, width: 340, height: 270, open: true, title: 'Nuovo approfondimento' });
    valid(added.lesson);
  });

  it('links to an existing bubble, clamps the point and appends in order', () => {
    const first = addImageAnchor(start(), 'img', { x: -0.5, y: 1.5 }, { kind: 'bubble', bubbleId: 'u1' }, { anchor: 'p1' })!;
    const second = addImageAnchor(first.lesson, 'img', { x: 0.5, y: Number.NaN }, { kind: 'bubble', bubbleId: 'u1' }, { anchor: 'p2' })!;
    expect(second.lesson.images![0]!.anchors.map((a) => [a.id, a.x, a.y])).toEqual([
      ['p1', 0, 1],
      ['p2', 0.5, 0],
    ]);
    expect(Object.keys(second.lesson.bubbles)).toEqual(['u1']);
  });

  it.each([
    ['an unknown image', 'nope', { kind: 'bubble' as const, bubbleId: 'u1' }],
    ['an unknown bubble', 'img', { kind: 'bubble' as const, bubbleId: 'missing' }],
    ['an inherited member as bubble', 'img', { kind: 'bubble' as const, bubbleId: 'toString' }],
  ])('refuses %s', (_name, imageId, target) => {
    expect(addImageAnchor(start(), imageId, { x: 0.5, y: 0.5 }, target)).toBeUndefined();
  });

  it('removing a point keeps its bubble', () => {
    const added = addImageAnchor(start(), 'img', { x: 0.5, y: 0.5 }, texts, { anchor: 'p1', bubble: 'nb' })!;
    const after = removeImageAnchor(added.lesson, 'img', 'p1');
    expect(after.images![0]!.anchors).toEqual([]);
    expect(after.bubbles.nb).toBeDefined();
    expect(removeImageAnchor(after, 'img', 'p1')).toBe(after);
  });
});

describe('size and place', () => {
  it.each([
    ['within range', 500, 500],
    ['below 96', 10, 96],
    ['above 4096', 9000, 4096],
    ['not a number', Number.NaN, 96],
  ])('resizing %s', (_name, width, expected) => {
    expect(resizeImage(withImages([image('a', 1)]), 'a', width).images![0]!.width).toBe(expected);
  });

  it.each([
    ['ArrowRight', 300, 316],
    ['ArrowLeft', 300, 284],
    ['ArrowLeft', 100, 96],
    ['ArrowRight', 4090, 4096],
    ['ArrowUp', 300, undefined],
  ])('%s from %d', (key, width, expected) => {
    expect(keyWidth(width, key)).toBe(expected);
  });

  it.each([
    ['known 4:3', { width: 800, height: 600 }, 300, 225, '800 / 600'],
    ['unknown is 16:9', undefined, 320, 180, '16 / 9'],
    ['a broken size counts as unknown', { width: 0, height: 600 }, 320, 180, '16 / 9'],
  ])('height from the aspect ratio, %s', (_name, asset, width, height, css) => {
    expect(imageHeight(width, asset)).toBeCloseTo(height);
    expect(aspectRatio(asset)).toBe(css);
  });

  it('moves within the coordinate limits and returns the lesson itself when unchanged', () => {
    const before = withImages([image('a', 1)]);
    expect(moveImage(before, 'a', { x: 1e12, y: -3 }).images![0]!.position).toEqual({ x: 9_999_999, y: -3 });
    expect(moveImage(before, 'a', { x: 10, y: 20 })).toBe(before);
    expect(removeImage(before, 'zzz')).toBe(before);
    expect(removeImage(before, 'a').images).toEqual([]);
  });

  it('turns a click into fractions of the surface', () => {
    const surface = { left: 100, top: 50, width: 200, height: 100 };
    expect(surfaceFraction({ x: 150, y: 75 }, surface)).toEqual({ x: 0.25, y: 0.25 });
    expect(surfaceFraction({ x: 500, y: 0 }, surface)).toEqual({ x: 1, y: 0 });
    expect(surfaceFraction({ x: 150, y: 75 }, { ...surface, width: 0 })).toEqual({ x: 0, y: 0.25 });
  });
});
