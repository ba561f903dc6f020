// Canvas images through the clipboard: the canvas copy object (an image with its settings and
// anchors, good only inside the notebook it came from), the copy flow, the paste flows (a paste
// event on the canvas, a paste from the system clipboard, the native paste shortcut) and their
// decisions. The canvas supplies what these flows need through `CanvasClipboardContext`; nothing
// here touches the notebook directly.
//
//   encodeCopy(archiveId, image) → text        decodeCopy(text, archiveId) → Decoded
//   copyFragment(text) → HTML                   copyFromHtml(html) → text | null (throws on bad encoding)
//   writeCopyData(data, text)                   the copy event: object, HTML fragment, plain text
//   copyToSystem(ctx, image)                    inside the application: image + object, tracked job
//   copyButton(ctx, image, mime)                the "Copia" button's rule
//   canvasPaste(ctx, data) → handled?           a paste event on the canvas (steps 1–3)
//   pasteFromSystem(ctx)                        "Incolla immagine", the native paste, in-app paste
//   insertFromFile(ctx, at)                     "Inserisci immagine" in the application (native dialog)
//   nativePaste(ctx, place)                     the native paste shortcut; place from focusPlace()
import type { AssetMeta, CanvasImage, Point } from '../notebook/types';
import { isContentHash, isIdentifier } from '../notebook/validate';
import { newId } from '../notebook/ids';
import { messageOf } from '../i18n/display';
import type { ClipboardImage } from './assetClient';

export const COPY_TYPE = 'velmora-canvas-image';
export const COPY_MIME = 'application/x-velmora-canvas-image';
export const COPY_ATTRIBUTE = 'data-velmora-canvas';
export const COPY_TEXT = 'Immagine Velmora Notes';
export const MAX_COPY_CHARS = 1_000_000;

export const COPY_TOO_LARGE = 'Contenuto clipboard troppo grande';
export const COPY_UNREADABLE = 'Metadati clipboard non validi. Copia nuovamente l’immagine.';
export const COPY_FOREIGN =
  'Immagine di un altro archivio: incolla il PNG/JPEG standard. I collegamenti esterni non vengono riassegnati.';
export const COPY_INVALID = 'Oggetto clipboard non valido.';
export const NO_CLIPBOARD_IMAGE = 'Nessuna immagine PNG/JPEG disponibile. Copia un’immagine oppure trascina un file.';
export const NO_CLIPBOARD_FILE = 'La clipboard non contiene un PNG/JPEG supportato.';
export const SYSTEM_COPY_UNAVAILABLE =
  'Copia immagine di sistema non disponibile. Usa Duplica o Cmd/Ctrl+C sul canvas per la copia interna.';

export interface CanvasCopy {
  type: typeof COPY_TYPE;
  archiveId: string;
  image: CanvasImage;
}

export type Decoded =
  | { kind: 'image'; image: CanvasImage }
  | { kind: 'foreign' }
  /** `own`: the object names this notebook, yet its image cannot be used. */
  | { kind: 'invalid'; message: string; own: boolean };

/** The copy object's text for an image of the notebook `archiveId`. */
export function encodeCopy(archiveId: string, image: CanvasImage): string {
  const copy: CanvasCopy = { type: COPY_TYPE, archiveId, image };
  return JSON.stringify(copy);
}

const finite = (value: unknown): value is number => typeof value === 'number' && Number.isFinite(value);

function isCanvasImage(value: unknown): value is CanvasImage {
  if (!value || typeof value !== 'object' || Array.isArray(value)) return false;
  const image = value as Partial<CanvasImage>;
  const position = image.position as Partial<Point> | undefined;
  return (
    isIdentifier(image.id) &&
    isContentHash(image.assetId) &&
    !!position &&
    typeof position === 'object' &&
    finite(position.x) &&
    finite(position.y) &&
    finite(image.width) &&
    Number.isInteger(image.layer) &&
    Array.isArray(image.anchors) &&
    image.anchors.every(
      (anchor) =>
        !!anchor &&
        typeof anchor === 'object' &&
        isIdentifier(anchor.id) &&
        isIdentifier(anchor.bubbleId) &&
        finite(anchor.x) &&
        finite(anchor.y),
    )
  );
}

/** Reads a copy object; only an object of the notebook `archiveId` gives its image. */
export function decodeCopy(text: string, archiveId: string | undefined): Decoded {
  if (text.length > MAX_COPY_CHARS) return { kind: 'invalid', message: COPY_TOO_LARGE, own: false };
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return { kind: 'invalid', message: COPY_UNREADABLE, own: false };
  }
  const copy = value as Partial<CanvasCopy> | null;
  if (!copy || typeof copy !== 'object' || copy.type !== COPY_TYPE || typeof copy.archiveId !== 'string') {
    return { kind: 'invalid', message: COPY_UNREADABLE, own: false };
  }
  if (archiveId === undefined || copy.archiveId !== archiveId) return { kind: 'foreign' };
  if (!isCanvasImage(copy.image)) return { kind: 'invalid', message: COPY_UNREADABLE, own: true };
  return { kind: 'image', image: structuredClone(copy.image) };
}

/** The HTML form: a span carrying the URI-encoded object, readable as text anywhere else. */
export function copyFragment(text: string): string {
  // encodeURIComponent leaves no quote, angle bracket or ampersand, so the attribute is safe as is.
  return `<span ${COPY_ATTRIBUTE}="${encodeURIComponent(text)}">${COPY_TEXT}</span>`;
}

const ATTRIBUTE = new RegExp(`${COPY_ATTRIBUTE}\\s*=\\s*(?:"([^"]*)"|'([^']*)'|([^\\s>]+))`, 'i');

function unescapeHtml(text: string): string {
  return text.replace(/&(quot|apos|amp|lt|gt|#39|#34);/g, (_match, name: string) =>
    ({ quot: '"', apos: "'", amp: '&', lt: '<', gt: '>', '#39': "'", '#34': '"' })[name] ?? '',
  );
}

/** The copy object's text from pasted HTML, or null when there is none; throws when it cannot be decoded. */
export function copyFromHtml(html: string): string | null {
  const match = ATTRIBUTE.exec(html);
  if (!match) return null;
  const raw = unescapeHtml(match[1] ?? match[2] ?? match[3] ?? '');
  try {
    return decodeURIComponent(raw);
  } catch {
    throw COPY_UNREADABLE;
  }
}

/** What a copy event's clipboard offers for writing. */
export interface ClipboardWriter {
  setData(type: string, value: string): void;
}

/** Fills a copy event's clipboard with the object, the HTML fragment and the plain text. */
export function writeCopyData(data: ClipboardWriter, text: string): void {
  data.setData(COPY_MIME, text);
  data.setData('text/html', copyFragment(text));
  data.setData('text/plain', COPY_TEXT);
}

/** What a paste event's clipboard offers for reading. */
export interface ClipboardReader {
  readonly types: readonly string[];
  getData(type: string): string;
  readonly files: ArrayLike<File>;
}

/** What the canvas lends the clipboard flows. */
export interface CanvasClipboardContext {
  /** True inside the desktop application (the system clipboard is reached through native commands). */
  readonly native: boolean;
  readonly client: {
    fromClipboard(requestId: string): Promise<ClipboardImage | null>;
    /** The native file dialog, the chosen file imported; null when the dialog was cancelled. */
    fromFile(requestId: string): Promise<AssetMeta | null>;
    cancelClipboard(requestId: string): Promise<void>;
    copy(hash: string, canvasData: string): Promise<void>;
  };
  readonly jobs: { run(body: () => Promise<void>, cancel?: () => void): unknown };
  /** The notebook's archive identity. */
  archiveId(): string | undefined;
  /** A lesson is loaded on the canvas. */
  loaded(): boolean;
  editing(): boolean;
  /** An exclusive operation runs. */
  busy(): boolean;
  /** No close is in progress. */
  closeIdle(): boolean;
  /**
   * Adds an imported asset as a canvas image and selects it; throws the refusal. It goes at `at`
   * when the user pointed at a place (world), else in free space of the visible canvas.
   */
  addImage(meta: AssetMeta, at: Point | null): void;
  /** Duplicates a pasted canvas image (new ids, moved), checks the lesson, adds and selects it; throws the refusal. */
  addCopy(image: CanvasImage): void;
  /** Imports files as canvas images at the default position (the file import flow). */
  importFiles(files: File[]): void;
  /** Shows a message in the canvas's media feedback; null clears it. */
  showMessage(text: string | null): void;
  /** `native_standard_paste`: the ordinary paste of the focused field. */
  standardPaste(): Promise<void>;
  /** Writes items to the browser's clipboard (outside the application). */
  writeBrowserClipboard?(items: Record<string, Blob>): Promise<void>;
  newRequestId?(): string;
}

function mayPaste(ctx: CanvasClipboardContext): boolean {
  return ctx.editing() && !ctx.busy() && ctx.closeIdle();
}

/** Adds a copy object's image; a refusal is shown (as `refusal` when given, else its own text). */
function pasteCopy(ctx: CanvasClipboardContext, image: CanvasImage, refusal?: string): void {
  try {
    ctx.addCopy(image);
    ctx.showMessage(null);
  } catch (error) {
    ctx.showMessage(refusal ?? messageOf(error));
  }
}

/**
 * Pastes the image on the system clipboard as a tracked job. The request id stays the same for
 * every retry, so the native side imports the very image it held back; giving the job up tells
 * the native side to forget it. The image goes at `at` (a place the user pointed at, taken before
 * the read), else in free space of the visible canvas.
 */
export function pasteFromSystem(ctx: CanvasClipboardContext, at: Point | null = null): boolean {
  if (!mayPaste(ctx)) return false;
  const requestId = (ctx.newRequestId ?? newId)();
  ctx.jobs.run(
    async () => {
      const answer = await ctx.client.fromClipboard(requestId);
      if (answer === null) {
        ctx.showMessage(NO_CLIPBOARD_IMAGE);
        return;
      }
      if (answer.canvasData !== undefined) {
        const decoded = decodeCopy(answer.canvasData, ctx.archiveId());
        if (decoded.kind === 'image') {
          pasteCopy(ctx, decoded.image, COPY_INVALID);
          return;
        }
        if (decoded.kind === 'invalid' && decoded.own) {
          ctx.showMessage(COPY_INVALID);
          return;
        }
      }
      try {
        ctx.addImage(answer.meta, at);
        ctx.showMessage(null);
      } catch (error) {
        ctx.showMessage(messageOf(error));
      }
    },
    () => void ctx.client.cancelClipboard(requestId).catch(() => undefined),
  );
  return true;
}

/**
 * "Inserisci immagine" in the application: the native dialog chooses the file and the native side
 * imports it as it imports a pasted image (the same refusals), as a tracked job with the same
 * retry and cancel. A cancelled dialog inserts nothing and says nothing.
 */
export function insertFromFile(ctx: CanvasClipboardContext, at: Point | null = null): boolean {
  if (!mayPaste(ctx)) return false;
  const requestId = (ctx.newRequestId ?? newId)();
  ctx.jobs.run(
    async () => {
      const meta = await ctx.client.fromFile(requestId);
      if (meta === null) return;
      try {
        ctx.addImage(meta, at);
        ctx.showMessage(null);
      } catch (error) {
        ctx.showMessage(messageOf(error));
      }
    },
    () => void ctx.client.cancelClipboard(requestId).catch(() => undefined),
  );
  return true;
}

function firstFile(files: ArrayLike<File>): File | null {
  const all = Array.from(files);
  return all.find((file) => file.type === 'image/png') ?? all.find((file) => file.type === 'image/jpeg') ?? all[0] ?? null;
}

/**
 * A paste event on the canvas (outside editable fields other than the clipboard sink). Returns
 * true when the paste was the canvas's (the caller then prevents the browser's own).
 */
export function canvasPaste(ctx: CanvasClipboardContext, data: ClipboardReader | null): boolean {
  if (!mayPaste(ctx)) return false;
  let text: string | null = null;
  try {
    const direct = data?.getData(COPY_MIME) ?? '';
    text = direct !== '' ? direct : copyFromHtml(data?.getData('text/html') ?? '');
  } catch (error) {
    ctx.showMessage(messageOf(error));
  }
  if (text !== null) {
    const decoded = decodeCopy(text, ctx.archiveId());
    if (decoded.kind === 'image') {
      pasteCopy(ctx, decoded.image);
      return true;
    }
    ctx.showMessage(decoded.kind === 'foreign' ? COPY_FOREIGN : decoded.message);
  }
  if (ctx.native) {
    pasteFromSystem(ctx);
    return true;
  }
  const file = firstFile(data?.files ?? []);
  if (file === null) {
    ctx.showMessage(NO_CLIPBOARD_FILE);
    return true;
  }
  ctx.importFiles([file]);
  return true;
}

/** Where the focus is when the native paste shortcut arrives. */
export type FocusPlace = 'sink' | 'canvas' | 'field' | 'outside';

interface FocusElement {
  readonly isContentEditable?: boolean;
  readonly tagName?: string;
}

/** An element that takes typed text: inputs, text areas, selects and editable content. */
export function isEditableField(element: FocusElement | null | undefined): boolean {
  if (!element) return false;
  const tag = (element.tagName ?? '').toUpperCase();
  return tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT' || element.isContentEditable === true;
}

/** Classifies the focused element against the canvas element and its clipboard sink. */
export function focusPlace<E extends FocusElement>(
  active: E | null,
  canvas: { contains(other: E): boolean } | null,
  sink: E | null,
): FocusPlace {
  if (!active) return 'outside';
  if (sink !== null && active === sink) return 'sink';
  if (isEditableField(active)) return 'field';
  return canvas !== null && canvas.contains(active) ? 'canvas' : 'outside';
}

/** The native paste shortcut: the canvas pastes an image; any other field gets its ordinary paste. */
export function nativePaste(ctx: CanvasClipboardContext, place: FocusPlace): void {
  if (place === 'sink' || place === 'canvas') {
    if (ctx.editing() && !ctx.busy() && ctx.closeIdle() && ctx.loaded()) pasteFromSystem(ctx);
    return;
  }
  // A text field always takes its paste: the password field of a dialog is asked for while the
  // operation that opened it runs, and pasting text changes nothing in the notebook by itself.
  void ctx.standardPaste().catch((error: unknown) => ctx.showMessage(messageOf(error)));
}

/** Inside the application: the image and its copy object go to the system clipboard, as a tracked job. */
export function copyToSystem(ctx: CanvasClipboardContext, image: CanvasImage): void {
  const archiveId = ctx.archiveId();
  if (archiveId === undefined) return;
  const text = encodeCopy(archiveId, image);
  ctx.jobs.run(async () => {
    // Called from inside a copy event, whose own clipboard write the browser makes when the event
    // ends: the image goes to the system clipboard after it, or that write would replace it.
    await new Promise<void>((resume) => setTimeout(resume, 0));
    await ctx.client.copy(image.assetId, text);
  });
}

/**
 * The "Copia" button. Inside the application it copies through the native side; outside, the
 * browser's clipboard takes PNG images only.
 */
export async function copyButton(
  ctx: CanvasClipboardContext,
  image: CanvasImage,
  mime: string | undefined,
  bytes: () => Promise<Blob>,
): Promise<void> {
  if (ctx.native) {
    copyToSystem(ctx, image);
    return;
  }
  const archiveId = ctx.archiveId();
  if (mime !== 'image/png' || !ctx.writeBrowserClipboard || archiveId === undefined) {
    ctx.showMessage(SYSTEM_COPY_UNAVAILABLE);
    return;
  }
  const text = encodeCopy(archiveId, image);
  try {
    await ctx.writeBrowserClipboard({
      'image/png': await bytes(),
      'text/html': new Blob([copyFragment(text)], { type: 'text/html' }),
      'text/plain': new Blob([COPY_TEXT], { type: 'text/plain' }),
    });
    ctx.showMessage(null);
  } catch {
    ctx.showMessage(SYSTEM_COPY_UNAVAILABLE);
  }
}

/** The browser's asynchronous clipboard, where the page may use it. */
export function browserClipboardWriter(): ((items: Record<string, Blob>) => Promise<void>) | undefined {
  if (typeof navigator === 'undefined' || !navigator.clipboard?.write || typeof ClipboardItem === 'undefined') return undefined;
  return (items) => navigator.clipboard.write([new ClipboardItem(items)]);
}
