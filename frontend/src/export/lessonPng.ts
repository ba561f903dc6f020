// Saving a lesson as a PNG picture. The user picks a scale (1×, 2× or the canvas's current zoom);
// the lesson is laid out off screen as for paper (canvasLayout.ts) and measured; a picture too
// large to encode is refused before any dialog; then the native save dialog picks the file, the
// layout is put where the window can paint it, and the native side paints the page, cuts out
// the layout, trims its transparent margins and writes the file.
import type { CommandHost } from '../repository/repository';
import type { NotebookSession } from '../shell/session';
import { deepCopy, type Lesson } from '../notebook/types';
import { messageOf } from '../i18n/display';
import type { Box } from './printLayout';
import { StateStore } from '../shell/stateStore';

export type PngScale = '1' | '2' | 'zoom';
export const PNG_SAVED = 'Immagine esportata: {{v0}} ({{v1}} × {{v2}} px)';
/** The same refusal the native encoder gives, and its limits. */
export const PNG_TOO_LARGE = 'Immagine troppo grande: scegli una scala più piccola';
export const PNG_EMPTY = 'Niente da esportare: la lezione è vuota';
export const MAX_PNG_SIDE = 16384;
export const MAX_PNG_PIXELS = 64 * 1024 * 1024;
/** Room around the items, in canvas units, for what pokes out of their boxes (points, lines, shadows); trimmed away later. */
export const PNG_MARGIN = 24;

export interface PngPlan {
  /** The canvas area that is painted, in canvas units. */
  left: number;
  top: number;
  width: number;
  height: number;
  /** CSS scale of the layout: the chosen scale over the screen's pixels per CSS pixel. */
  cssScale: number;
  /** The layout's size on the page, in CSS pixels. */
  cssWidth: number;
  cssHeight: number;
  /** The painted size in pixels (before trimming). */
  pixelWidth: number;
  pixelHeight: number;
}

/** Pixels per canvas unit for a choice; the current zoom as the canvas shows it. */
export function scaleOf(choice: PngScale, zoom: number): number {
  if (choice === 'zoom') return Number.isFinite(zoom) && zoom > 0 ? zoom : 1;
  return Number(choice);
}

/**
 * Where and how large the layout of `boxes` is painted at `scale` pixels per canvas unit on a
 * screen with `pixelRatio` pixels per CSS pixel; null when there is nothing to paint.
 */
export function planPng(boxes: readonly Box[], scale: number, pixelRatio: number): PngPlan | null {
  if (boxes.length === 0) return null;
  const left = Math.floor(Math.min(...boxes.map((box) => box.left)) - PNG_MARGIN);
  const top = Math.floor(Math.min(...boxes.map((box) => box.top)) - PNG_MARGIN);
  const right = Math.ceil(Math.max(...boxes.map((box) => box.right)) + PNG_MARGIN);
  const bottom = Math.ceil(Math.max(...boxes.map((box) => box.bottom)) + PNG_MARGIN);
  const ratio = Number.isFinite(pixelRatio) && pixelRatio > 0 ? pixelRatio : 1;
  const cssScale = scale / ratio;
  const width = right - left;
  const height = bottom - top;
  return {
    left,
    top,
    width,
    height,
    cssScale,
    cssWidth: Math.ceil(width * cssScale),
    cssHeight: Math.ceil(height * cssScale),
    pixelWidth: Math.ceil(width * scale),
    pixelHeight: Math.ceil(height * scale),
  };
}

/** Whether the painted picture stays within what the encoder takes (trimming only makes it smaller). */
export function fitsPng(plan: PngPlan): boolean {
  return plan.pixelWidth <= MAX_PNG_SIDE && plan.pixelHeight <= MAX_PNG_SIDE && plan.pixelWidth * plan.pixelHeight <= MAX_PNG_PIXELS;
}

export interface PngJob {
  id: number;
  lesson: Lesson;
  title: string;
  scale: number;
  /** Set once the user chose the file: the layout may now be shown to the painter. */
  placed: boolean;
}

export interface PngState {
  /** The scale question is open, with the canvas's current zoom to offer. */
  asking: { zoom: number } | null;
  job: PngJob | null;
  message: { key: string; path: string; width: number; height: number } | null;
  error: string | null;
}

export interface PngArea {
  x: number;
  y: number;
  width: number;
  height: number;
}

const IDLE: PngState = { asking: null, job: null, message: null, error: null };

export class LessonPng extends StateStore<PngState> {
  private next = 1;

  constructor(
    private readonly host: CommandHost,
    private readonly session: NotebookSession,
    private readonly native: boolean,
  ) {
    super(IDLE);
  }

  /** Asks for the scale, once at a time, with a lesson on screen. */
  start(): void {
    if (this.state.asking !== null || this.state.job !== null || !this.native) return;
    const workspace = this.session.snapshot().workspace;
    if (workspace === null) return;
    this.set({ ...IDLE, asking: { zoom: workspace.viewport?.zoom ?? 1 } });
  }

  /** The user chose a scale: the lesson on screen now is the one laid out. */
  choose(choice: PngScale): void {
    const asking = this.state.asking;
    const workspace = this.session.snapshot().workspace;
    if (asking === null) return;
    if (workspace === null) {
      this.set(IDLE);
      return;
    }
    const { navigation: _navigation, ...lesson } = workspace;
    this.set({
      ...IDLE,
      job: { id: this.next++, lesson: deepCopy(lesson) as Lesson, title: workspace.title, scale: scaleOf(choice, asking.zoom), placed: false },
    });
  }

  /** The layout of job `id` is measured and fits: ask for the file, then let the view place it. */
  async measured(id: number): Promise<void> {
    const job = this.state.job;
    if (job === null || job.id !== id || job.placed) return;
    try {
      const chosen = await this.host.invoke<{ path: string } | null>('choose_png_file', { title: job.title });
      if (this.state.job?.id !== id) return;
      if (chosen === null) {
        this.set(IDLE);
        return;
      }
      this.set({ ...IDLE, job: { ...job, placed: true } });
    } catch (error) {
      this.failed(id, error);
    }
  }

  /** The layout of job `id` shows at `area` of the document (CSS pixels): paint it into the file. */
  async placed(id: number, area: PngArea): Promise<void> {
    const job = this.state.job;
    if (job === null || job.id !== id || !job.placed) return;
    try {
      const written = await this.host.invoke<{ path: string; width: number; height: number }>('write_png', { ...area });
      this.set({ ...IDLE, message: { key: PNG_SAVED, path: written.path, width: written.width, height: written.height } });
    } catch (error) {
      this.failed(id, error);
    }
  }

  /** The layout could not be made, or does not fit. */
  failed(id: number, error: unknown): void {
    if (this.state.job?.id !== id) return;
    this.set({ ...IDLE, error: messageOf(error) });
  }

  dismiss(): void {
    if (this.state.job === null) this.set(IDLE);
  }
}
