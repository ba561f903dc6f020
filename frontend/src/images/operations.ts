// Canvas images as pure operations over an immutable lesson: adding (with the asset catalog and
// its limits), importing several at once, duplicating, layering, anchors, moving and resizing.
// Every operation returns the lesson itself when nothing changes, so views can compare by
// identity; a refusal is a result carrying the message to show, and the lesson stays untouched.
import type { AssetMeta, Bubble, CanvasImage, ImageAnchor, Lesson, Point } from '../notebook/types';
import { newBubble, paragraphDoc } from '../notebook/bubbles';
import { newId } from '../notebook/ids';
import { clamp, clampPoint, type Range } from '../canvas/limits';
import { ok, refused, type Result } from '../notebook/result';

export const MAX_CANVAS_IMAGES = 100;
export const MAX_ASSETS = 1000;
export const MAX_IMPORT_FILES = 20;
export const MAX_IMAGE_ANCHORS = 100;
export const IMAGE_WIDTH: Range = { min: 96, max: 4096 };
/** A new image starts at its natural width, but never wider than this. */
export const NEW_IMAGE_WIDTH: Range = { min: 96, max: 480 };
export const MAX_LAYER = 10_000;
/** New and raised images go above this floor, lowered ones below this ceiling. */
export const FRONT_FLOOR = 3000;
export const BACK_CEILING = 1000;
export const DUPLICATE_OFFSET = 36;
export const DROP_STEP = 28;
export const NEW_BUBBLE_GAP = 50;
export const KEY_WIDTH_STEP = 16;
/** The shape an image is drawn in while its asset's size is unknown. */
export const UNKNOWN_ASPECT = 9 / 16;

export const IMAGE_LIMIT = 'Limite del prototipo: massimo 100 immagini canvas.';
export const ASSET_LIMIT = 'Limite di 1000 immagini distinte raggiunto. Annulla l’importazione e usa un nuovo archivio.';
export const IMPORT_LIMIT = 'Importa al massimo 20 immagini alla volta.';

function imagesOf(lesson: Lesson): CanvasImage[] {
  return lesson.images ?? [];
}

function hasOwn(object: object, key: string): boolean {
  return Object.prototype.hasOwnProperty.call(object, key);
}

export function findImage(lesson: Lesson, id: string): CanvasImage | undefined {
  return imagesOf(lesson).find((image) => image.id === id);
}

/** The asset metadata of an image, when the catalog knows it. */
export function assetOf(lesson: Lesson, image: CanvasImage): AssetMeta | undefined {
  const assets = lesson.assets;
  return assets && hasOwn(assets, image.assetId) ? assets[image.assetId] : undefined;
}

/** The drawn height: the width scaled by the asset's aspect ratio (16:9 while it is unknown). */
export function imageHeight(width: number, asset: Pick<AssetMeta, 'width' | 'height'> | undefined): number {
  const ratio = asset && asset.width > 0 && asset.height > 0 ? asset.height / asset.width : UNKNOWN_ASPECT;
  return width * ratio;
}

/** The same shape as a CSS aspect ratio ("width / height"), for a surface of any width. */
export function aspectRatio(asset: Pick<AssetMeta, 'width' | 'height'> | undefined): string {
  return asset && asset.width > 0 && asset.height > 0 ? `${asset.width} / ${asset.height}` : '16 / 9';
}

/** The layer that puts an image in front of all others (the first image gets 3001). */
export function frontLayer(images: readonly CanvasImage[]): number {
  const highest = images.reduce((top, image) => Math.max(top, image.layer), FRONT_FLOOR);
  return Math.min(MAX_LAYER, highest + 1);
}

/** The layer that puts an image behind all others (at most 999, never below 0). */
export function backLayer(images: readonly CanvasImage[]): number {
  const lowest = images.reduce((bottom, image) => Math.min(bottom, image.layer), BACK_CEILING);
  return Math.max(0, lowest - 1);
}

function changeImage<T extends Lesson>(lesson: T, id: string, change: (image: CanvasImage) => CanvasImage): T {
  let changed = false;
  const images = imagesOf(lesson).map((image) => {
    if (image.id !== id) return image;
    const next = change(image);
    changed ||= next !== image;
    return next;
  });
  return changed ? { ...lesson, images } : lesson;
}

/** Replaces the lesson's image list (applying an undo or redo snapshot). */
export function setImages<T extends Lesson>(lesson: T, images: CanvasImage[]): T {
  return lesson.images === images ? lesson : { ...lesson, images };
}

/**
 * Merges asset metadata into the notebook's catalog. Refused when the known hashes and the new
 * ones together would exceed 1000 distinct assets.
 */
export function addAssets<T extends Lesson>(lesson: T, metas: readonly AssetMeta[]): Result<T> {
  const assets = lesson.assets ?? {};
  const fresh = new Map<string, AssetMeta>();
  for (const meta of metas) if (!hasOwn(assets, meta.id)) fresh.set(meta.id, meta);
  if (fresh.size === 0) return ok(lesson);
  if (Object.keys(assets).length + fresh.size > MAX_ASSETS) return refused(ASSET_LIMIT);
  const merged: Record<string, AssetMeta> = { ...assets };
  for (const [id, meta] of fresh) merged[id] = { ...meta };
  return ok({ ...lesson, assets: merged });
}

/** The height of an image card's header, above its picture. */
export const IMAGE_HEADER = 36;

/** The size an image card is drawn at: its header over the picture in the asset's proportions. */
export function imageCardSize(width: number, meta?: { width: number; height: number }): { width: number; height: number } {
  const aspect = meta && meta.width > 0 && meta.height > 0 ? meta.height / meta.width : UNKNOWN_ASPECT;
  return { width, height: Math.round(IMAGE_HEADER + width * aspect) };
}

/** The size of the card a new asset becomes. */
export function newImageSize(meta: AssetMeta): { width: number; height: number } {
  return imageCardSize(clamp(meta.width, NEW_IMAGE_WIDTH), meta);
}

/** The image a new asset becomes: natural width within 96–480, in front of the others. */
function newImage(images: readonly CanvasImage[], meta: AssetMeta, position: Point, id: string): CanvasImage {
  return {
    id,
    assetId: meta.id,
    position: clampPoint(position),
    width: clamp(meta.width, NEW_IMAGE_WIDTH),
    layer: frontLayer(images),
    anchors: [],
  };
}

export interface Added<T> {
  lesson: T;
  /** The ids of the new images, in the order they were given. */
  ids: string[];
}

/** Adds one canvas image for an asset at a world position. */
export function addCanvasImage<T extends Lesson>(lesson: T, meta: AssetMeta, position: Point, id: string = newId()): Result<Added<T>> {
  return addCanvasImages(lesson, [meta], () => position, () => id);
}

/**
 * Adds several images at once, all or none: the 100-image and 1000-asset limits are checked for
 * the whole set before any is added. `positionOf(i)` places the i-th image.
 */
export function addCanvasImages<T extends Lesson>(
  lesson: T,
  metas: readonly AssetMeta[],
  positionOf: (index: number) => Point,
  idOf: (index: number) => string = () => newId(),
): Result<Added<T>> {
  if (imagesOf(lesson).length + metas.length > MAX_CANVAS_IMAGES) return refused(IMAGE_LIMIT);
  const assetsAdded = addAssets(lesson, metas);
  if (!assetsAdded.ok) return assetsAdded;
  const withAssets = assetsAdded.value;
  const images = [...imagesOf(withAssets)];
  const ids: string[] = [];
  metas.forEach((meta, index) => {
    const image = newImage(images, meta, positionOf(index), idOf(index));
    images.push(image);
    ids.push(image.id);
  });
  return ok({ lesson: { ...withAssets, images }, ids });
}

/** Where the i-th of several imported images goes: the drop point stepped by 28 px, else the default. */
export function importPosition(index: number, drop: Point | null, fallback: Point): Point {
  return drop === null ? fallback : { x: drop.x + DROP_STEP * index, y: drop.y + DROP_STEP * index };
}

/** The refusal of an import before any file is read: too many files, or too many images. */
export function importRefusal(lesson: Lesson, fileCount: number): string | null {
  if (fileCount > MAX_IMPORT_FILES) return IMPORT_LIMIT;
  if (imagesOf(lesson).length + fileCount > MAX_CANVAS_IMAGES) return IMAGE_LIMIT;
  return null;
}

/** A deep copy with a new id, moved 36 px right and down, every anchor with a new id (same bubbles). */
export function duplicateOf(image: CanvasImage, id: string = newId(), anchorId: () => string = newId): CanvasImage {
  const copy = structuredClone(image);
  return {
    ...copy,
    id,
    position: clampPoint({ x: image.position.x + DUPLICATE_OFFSET, y: image.position.y + DUPLICATE_OFFSET }),
    anchors: copy.anchors.map((anchor) => ({ ...anchor, id: anchorId() })),
  };
}

/** "Duplica": the copy is appended and is the one to select. */
export function duplicateImage<T extends Lesson>(lesson: T, id: string, copyId: string = newId()): Result<Added<T>> {
  const image = findImage(lesson, id);
  if (!image) return ok({ lesson, ids: [] });
  if (imagesOf(lesson).length >= MAX_CANVAS_IMAGES) return refused(IMAGE_LIMIT);
  const copy = duplicateOf(image, copyId);
  return ok({ lesson: { ...lesson, images: [...imagesOf(lesson), copy] }, ids: [copy.id] });
}

/** Appends a copy already made (a pasted canvas copy object), with the same limit. */
export function appendImage<T extends Lesson>(lesson: T, image: CanvasImage): Result<T> {
  if (imagesOf(lesson).length >= MAX_CANVAS_IMAGES) return refused(IMAGE_LIMIT);
  return ok({ ...lesson, images: [...imagesOf(lesson), image] });
}

export function removeImage<T extends Lesson>(lesson: T, id: string): T {
  const images = imagesOf(lesson);
  const kept = images.filter((image) => image.id !== id);
  return kept.length === images.length ? lesson : { ...lesson, images: kept };
}

/** "Avanti": in front of every other image; the others keep their layers. */
export function bringForward<T extends Lesson>(lesson: T, id: string): T {
  const layer = frontLayer(imagesOf(lesson));
  return changeImage(lesson, id, (image) => (image.layer === layer ? image : { ...image, layer }));
}

/** "Indietro": behind every other image; the others keep their layers. */
export function sendBackward<T extends Lesson>(lesson: T, id: string): T {
  const layer = backLayer(imagesOf(lesson));
  return changeImage(lesson, id, (image) => (image.layer === layer ? image : { ...image, layer }));
}

export function moveImage<T extends Lesson>(lesson: T, id: string, position: Point): T {
  const target = clampPoint(position);
  return changeImage(lesson, id, (image) =>
    image.position.x === target.x && image.position.y === target.y ? image : { ...image, position: target },
  );
}

export function clampWidth(width: number): number {
  return clamp(width, IMAGE_WIDTH);
}

export function resizeImage<T extends Lesson>(lesson: T, id: string, width: number): T {
  const next = clamp(width, IMAGE_WIDTH);
  return changeImage(lesson, id, (image) => (image.width === next ? image : { ...image, width: next }));
}

/** Arrow keys on the resize handle: ±16 px, within 96–4096; other keys give undefined. */
export function keyWidth(width: number, key: string): number | undefined {
  if (key === 'ArrowRight') return clamp(width + KEY_WIDTH_STEP, IMAGE_WIDTH);
  if (key === 'ArrowLeft') return clamp(width - KEY_WIDTH_STEP, IMAGE_WIDTH);
  return undefined;
}

/** A click's place on the image surface as fractions of its width and height, within 0–1. */
export function surfaceFraction(click: Point, surface: { left: number; top: number; width: number; height: number }): Point {
  const fraction = (offset: number, size: number) => (size > 0 && Number.isFinite(offset) ? Math.min(1, Math.max(0, offset / size)) : 0);
  return { x: fraction(click.x - surface.left, surface.width), y: fraction(click.y - surface.top, surface.height) };
}

/** Where an image anchor leads: a new bubble beside the image, or a bubble of the lesson. */
export type AnchorTarget = { kind: 'new'; title: string; body: string } | { kind: 'bubble'; bubbleId: string };

/** Where a new bubble of an image's point would sit by default: beside the image, level with its top. */
export function newBubbleNear(image: CanvasImage): Point {
  return { x: image.position.x + image.width + NEW_BUBBLE_GAP, y: image.position.y };
}

export interface AnchorAdded<T> {
  lesson: T;
  anchorId: string;
  bubbleId: string;
}

/**
 * Appends a point anchor to an image. "Nuova bollicina" makes an open bubble with the defaults at
 * `bubblePosition`, else beside the image (x = image x + width + 50, y = image y). Refused silently
 * (lesson unchanged, no anchor) when the image is gone, the bubble does not exist, or the image
 * already carries 100 points.
 */
export function addImageAnchor<T extends Lesson>(
  lesson: T,
  imageId: string,
  point: Point,
  target: AnchorTarget,
  ids: { anchor?: string; bubble?: string } = {},
  bubblePosition?: Point,
): AnchorAdded<T> | undefined {
  const image = findImage(lesson, imageId);
  if (!image || image.anchors.length >= MAX_IMAGE_ANCHORS) return undefined;
  let bubbles = lesson.bubbles;
  let bubbleId: string;
  if (target.kind === 'new') {
    bubbleId = ids.bubble ?? newId();
    const bubble: Bubble = {
      ...newBubble(bubbleId, 0, target.title, paragraphDoc(target.body)),
      position: clampPoint(bubblePosition ?? newBubbleNear(image)),
    };
    bubbles = { ...bubbles, [bubbleId]: bubble };
  } else {
    if (!hasOwn(lesson.bubbles, target.bubbleId)) return undefined;
    bubbleId = target.bubbleId;
  }
  const clampFraction = (value: number) => (Number.isFinite(value) ? Math.min(1, Math.max(0, value)) : 0);
  const anchor: ImageAnchor = { id: ids.anchor ?? newId(), bubbleId, x: clampFraction(point.x), y: clampFraction(point.y) };
  const next = changeImage({ ...lesson, bubbles }, imageId, (current) => ({ ...current, anchors: [...current.anchors, anchor] }));
  return { lesson: next, anchorId: anchor.id, bubbleId };
}

/** Removes one point of an image; its bubble always stays. */
export function removeImageAnchor<T extends Lesson>(lesson: T, imageId: string, anchorId: string): T {
  return changeImage(lesson, imageId, (image) => {
    const anchors = image.anchors.filter((anchor) => anchor.id !== anchorId);
    return anchors.length === image.anchors.length ? image : { ...image, anchors };
  });
}

/** Images in drawing order (back to front), stable for equal layers. */
export function stackingOrder(image: CanvasImage): number {
  return 1 + image.layer;
}
