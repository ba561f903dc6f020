// The canvas's image-changing step and everything that goes through it: every change to the
// lesson's `images` is made here, recorded in the canvas's history when it changed the
// list, and its refusal shown instead of thrown. Imports from files run as tracked jobs of the
// save queue, so the notebook is never saved as if a failed import had happened.
import type { AssetMeta, CanvasImage, Point, Workspace } from '../notebook/types';
import { DESKTOP_ONLY } from '../media/assetClient';
import { messageOf } from '../i18n/display';
import { newId } from '../notebook/ids';
import { orThrow } from '../notebook/result';
import { CanvasHistory } from '../canvas/history';
import { imagesStep, type Images } from './history';
import { NEW_BUBBLE_SIZE, type Size } from '../canvas/placement';
import {
  addCanvasImages,
  appendImage,
  duplicateOf,
  addImageAnchor,
  bringForward,
  duplicateImage,
  findImage,
  imageCardSize,
  importPosition,
  importRefusal,
  moveImage,
  newBubbleNear,
  newImageSize,
  removeImage,
  removeImageAnchor,
  resizeImage,
  sendBackward,
  type AnchorTarget,
} from './operations';

/** What the controller needs of the notebook session. */
export interface ImageSession {
  current(): Workspace | null;
  update(change: (workspace: Workspace) => Workspace): void;
  /** Runs an asynchronous job tracked by the save queue; its failure is shown with retry and cancel. */
  track(run: () => Promise<void>, cancel?: () => void): unknown;
}

/** Whether image edits may start now: editing, no close in progress, nothing busy. */
export interface ImageGate {
  editing(): boolean;
  /** Busy or closing: imports and pastes wait. */
  blocked(): boolean;
}

export interface ImageImporter {
  import(file: Blob): Promise<AssetMeta>;
}

export interface ImageCanvasHooks {
  /** Selects an image (or nothing). */
  select(imageId: string | null): void;
  /**
   * Free places inside the visible canvas for new cards of these sizes, one after another (world
   * coordinates); the first as close to `near` as there is room, when given.
   */
  spots(sizes: readonly Size[], near?: Point): Point[];
  /** Shows a refusal or failure (null clears the message). */
  feedback(message: string | null): void;
  /** The client that stores image bytes; null where images cannot be stored. */
  importer(): ImageImporter | null;
}

/**
 * A copy pasted from another lesson of the notebook names bubbles that live there. Bubble ids are
 * unique across the notebook and an anchor never points into another lesson, so such points get
 * a new bubble id each (one per old id), and the restore step gives them recovered bubbles here.
 */
export function keepPointsInLesson(image: CanvasImage, lesson: Workspace, newBubbleId: () => string = newId): CanvasImage {
  const renamed = new Map<string, string>();
  let changed = false;
  const anchors = image.anchors.map((anchor) => {
    if (Object.prototype.hasOwnProperty.call(lesson.bubbles, anchor.bubbleId)) return anchor;
    let bubbleId = renamed.get(anchor.bubbleId);
    if (bubbleId === undefined) {
      bubbleId = newBubbleId();
      renamed.set(anchor.bubbleId, bubbleId);
    }
    changed = true;
    return { ...anchor, bubbleId };
  });
  return changed ? { ...image, anchors } : image;
}

export class CanvasImages {
  private listeners = new Set<() => void>();

  constructor(
    private readonly session: ImageSession,
    private readonly gate: ImageGate,
    private readonly hooks: ImageCanvasHooks,
    /** The canvas's history, shared with the cards; the images' own when none is given. */
    readonly history: CanvasHistory = new CanvasHistory(),
  ) {}

  private record(before: Images): void {
    const step = imagesStep(before, this.session.current()?.images ?? []);
    if (step) this.history.push(step);
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  /**
   * The image-changing step: applies a change to the lesson and records the image list it had
   * before when the list changed. A refusal leaves the lesson as it was and is shown.
   */
  change(change: (lesson: Workspace) => Workspace): boolean {
    const current = this.session.current();
    if (!current || !this.gate.editing()) return false;
    let next: Workspace;
    try {
      next = change(current);
    } catch (error) {
      this.hooks.feedback(messageOf(error));
      return false;
    }
    if (next === current) return false;
    const before = current.images ?? [];
    this.session.update(() => next);
    this.record(before);
    this.changed();
    return true;
  }

  undo(): boolean {
    return this.travel('undo');
  }

  redo(): boolean {
    return this.travel('redo');
  }

  moveTo(id: string, position: Point): void {
    this.change((lesson) => moveImage(lesson, id, position));
  }

  resize(id: string, width: number): void {
    this.change((lesson) => resizeImage(lesson, id, width));
  }

  forward(id: string): void {
    this.change((lesson) => bringForward(lesson, id));
  }

  backward(id: string): void {
    this.change((lesson) => sendBackward(lesson, id));
  }

  remove(id: string): void {
    if (this.change((lesson) => removeImage(lesson, id))) this.hooks.select(null);
  }

  /** A copy beside the original, in free space of the visible canvas. */
  duplicate(id: string): void {
    let copy: string | undefined;
    const done = this.change((lesson) => {
      const result = orThrow(duplicateImage(lesson, id));
      copy = result.ids[0];
      const made = copy !== undefined ? findImage(result.lesson, copy) : undefined;
      return made ? moveImage(result.lesson, made.id, this.spotFor(result.lesson, made)) : result.lesson;
    });
    if (done && copy !== undefined) this.hooks.select(copy);
  }

  /** A point on an image; a new bubble for it goes in free space, as close beside the image as there is room. */
  addAnchor(id: string, point: Point, target: AnchorTarget): void {
    this.change((lesson) => {
      const image = findImage(lesson, id);
      const place = target.kind === 'new' && image ? this.hooks.spots([NEW_BUBBLE_SIZE], newBubbleNear(image))[0] : undefined;
      return addImageAnchor(lesson, id, point, target, {}, place)?.lesson ?? lesson;
    });
    this.hooks.select(id);
  }

  /** A free place for `image` (not yet on the canvas), as close to where it stands as there is room. */
  private spotFor(lesson: Workspace, image: CanvasImage): Point {
    const meta = lesson.assets && Object.prototype.hasOwnProperty.call(lesson.assets, image.assetId) ? lesson.assets[image.assetId] : undefined;
    return this.hooks.spots([imageCardSize(image.width, meta)], image.position)[0] ?? image.position;
  }

  removeAnchor(id: string, anchorId: string): void {
    this.change((lesson) => removeImageAnchor(lesson, id, anchorId));
  }

  /**
   * Adds images for assets already stored, all or none, at `at` (stepped by 28 px each) where the
   * user pointed, else each in free space of the visible canvas; records the step and selects the
   * last one. Throws the refusal.
   */
  place(metas: readonly AssetMeta[], at: Point | null): void {
    const current = this.session.current();
    if (!current) throw 'Editor chiuso: annulla o riprova l’importazione.';
    const free = at === null ? this.hooks.spots(metas.map(newImageSize)) : [];
    const added = orThrow(addCanvasImages(current, metas, (index) => free[index] ?? importPosition(index, at, { x: 0, y: 0 })));
    this.session.update(() => added.lesson);
    this.record(current.images ?? []);
    this.changed();
    if (added.ids.length > 0) this.hooks.select(added.ids[added.ids.length - 1]!);
  }

  /**
   * Adds a pasted canvas image of this notebook: a copy with new ids, in free space as close to
   * 36 px further than the original as there is room, which the lesson must accept as a whole
   * (`check` throws its refusal). Throws the refusal.
   */
  paste(image: CanvasImage, check: (lesson: Workspace) => void): void {
    const current = this.session.current();
    if (!current) throw 'Editor chiuso: annulla o riprova l’importazione.';
    const shifted = keepPointsInLesson(duplicateOf(image), current);
    const copy = { ...shifted, position: this.spotFor(current, shifted) };
    const next = orThrow(appendImage(current, copy));
    check(next);
    this.session.update(() => next);
    this.record(current.images ?? []);
    this.changed();
    this.hooks.select(copy.id);
  }

  /**
   * Imports picked or dropped files as one tracked job: at most 20, each stored in order, then
   * the limits checked for the whole set before any image is added. A failure keeps the job (the
   * notebook is not saved as if it had happened) until it is retried or cancelled.
   */
  importFiles(files: readonly Blob[], drop: Point | null): boolean {
    if (files.length === 0 || !this.gate.editing() || this.gate.blocked()) return false;
    const lesson = this.session.current();
    if (!lesson) return false;
    const importer = this.hooks.importer();
    const refusal = importRefusal(lesson, files.length);
    if (refusal !== null || !importer) {
      this.hooks.feedback(refusal ?? DESKTOP_ONLY);
      return false;
    }
    this.hooks.feedback(null);
    const list = [...files];
    const lessonId = lesson.id;
    this.session.track(async () => {
      const metas: AssetMeta[] = [];
      for (const file of list) metas.push(await importer.import(file));
      const current = this.session.current();
      // The lesson was left while the bytes were stored: they stay in the archive, unused.
      if (!current || current.id !== lessonId) return;
      this.place(metas, drop);
    });
    return true;
  }

  /** One undo or redo of the canvas history (images and cards alike). */
  private travel(direction: 'undo' | 'redo'): boolean {
    const current = this.session.current();
    if (!current || !this.gate.editing()) return false;
    const step = direction === 'undo' ? this.history.takeUndo() : this.history.takeRedo();
    if (step === undefined) return false;
    this.session.update((lesson) => (direction === 'undo' ? step.undo(lesson) : step.redo(lesson)));
    const shown = this.session.current()?.images ?? [];
    const selected = this.selectedAfterTravel(shown);
    if (selected !== undefined) this.hooks.select(selected);
    this.changed();
    return true;
  }

  /** After an undo or redo a selected image that no longer exists is deselected. */
  private selection: string | null = null;

  noteSelection(id: string | null): void {
    this.selection = id;
  }

  private selectedAfterTravel(images: readonly { id: string }[]): string | null | undefined {
    if (this.selection === null) return undefined;
    return images.some((image) => image.id === this.selection) ? undefined : null;
  }

  private changed(): void {
    for (const listener of [...this.listeners]) listener();
  }
}
