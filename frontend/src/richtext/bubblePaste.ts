// Images pasted into a bubble become managed images: the decisions behind such a paste, kept
// apart from the editor so they can be tested alone. Which pastes are the image flow's, which of
// its three cases applies, what an image element of pasted HTML may bring, and the width rule.
import { MAX_IMAGE_BYTES } from '../media/sniff';

export const MANAGED_IMAGE_WIDTH = 280;
export const MANAGED_WIDTH_FROM_HTML = { min: 80, max: 1600 } as const;
export const MANAGED_WIDTH_SLIDER = { min: 80, max: 1200, step: 10 } as const;
export const MANAGED_IMAGE_ALT = 'Immagine';
export const ASSET_ATTRIBUTE = 'data-velmora-asset';
export const WIDTH_ATTRIBUTE = 'data-width';

export const HTML_IMAGE_UNSUPPORTED = 'Immagine HTML non supportata o troppo grande.';
export const REMOTE_IMAGE = 'Immagini remote non caricate. Incolla PNG/JPEG dalla clipboard o da file.';
export const NO_BUBBLE_CLIPBOARD_IMAGE = 'Nessuna immagine PNG/JPEG disponibile nella clipboard.';
export const EDITOR_CLOSED = 'Editor chiuso: annulla o riprova l’importazione.';
export const PASTE_POSITION_LOST = 'Posizione di incolla non disponibile; importazione non inserita.';
export const IMAGE_NOT_INSERTED = 'Immagine non inserita: riprova o annulla l’importazione.';

/** The longest "data:" address accepted: the base64 form of 12 MiB and a little for its prefix. */
export const MAX_DATA_URL_LENGTH = Math.ceil((MAX_IMAGE_BYTES * 4) / 3) + 100;

/** (a) an image file, (b) HTML with images, (c) the system clipboard. */
export type BubblePasteKind = 'file' | 'html' | 'system';

export interface PasteOffer {
  readonly types: readonly string[];
  getData(type: string): string;
  readonly files: ArrayLike<{ readonly type: string }>;
}

const IMAGE_TAG = /<img[\s>/]/i;

function namesFile(uriList: string): boolean {
  return uriList
    .split(/\r?\n/)
    .map((line) => line.trim())
    .some((line) => line !== '' && !line.startsWith('#') && line.toLowerCase().startsWith('file:'));
}

/** The index of the image file a paste brings, or -1. */
export function imageFileIndex(files: ArrayLike<{ readonly type: string }>): number {
  return Array.from(files).findIndex((file) => file.type.startsWith('image/'));
}

/** Which case of the image flow a paste into a bubble is, or null when it is an ordinary paste. */
export function bubblePasteKind(offer: PasteOffer): BubblePasteKind | null {
  if (imageFileIndex(offer.files) >= 0) return 'file';
  const types = offer.types;
  const html = types.includes('text/html') ? offer.getData('text/html') : '';
  if (IMAGE_TAG.test(html)) return 'html';
  const uriList = types.includes('text/uri-list') ? offer.getData('text/uri-list') : '';
  if (types.length === 0 || types.includes('Files') || namesFile(uriList)) return 'system';
  return null;
}

/** A managed image's width read from HTML: clamped to 80–1600, 280 for anything not a number. */
export function widthFromHtml(value: string | null | undefined): number {
  const number = value === null || value === undefined || value.trim() === '' ? Number.NaN : Number(value);
  if (!Number.isFinite(number)) return MANAGED_IMAGE_WIDTH;
  return Math.min(MANAGED_WIDTH_FROM_HTML.max, Math.max(MANAGED_WIDTH_FROM_HTML.min, number));
}

export type HtmlSource = { kind: 'data'; base64: string } | { kind: 'refused'; message: string };

const DATA_URL = /^data:image\/(?:png|jpeg);base64,([\s\S]*)$/i;

/** What the source of a pasted image element may bring: only inline PNG or JPEG bytes. */
export function htmlImageSource(src: string | null): HtmlSource {
  const value = (src ?? '').trim();
  if (!value.toLowerCase().startsWith('data:')) return { kind: 'refused', message: REMOTE_IMAGE };
  if (value.length > MAX_DATA_URL_LENGTH) return { kind: 'refused', message: HTML_IMAGE_UNSUPPORTED };
  const match = DATA_URL.exec(value);
  if (!match) return { kind: 'refused', message: HTML_IMAGE_UNSUPPORTED };
  return { kind: 'data', base64: match[1]!.replace(/\s+/g, '') };
}

/** The bytes of a base64 text; throws the HTML refusal when it is not base64. */
export function decodeBase64(base64: string): Uint8Array {
  let binary: string;
  try {
    binary = atob(base64);
  } catch {
    throw HTML_IMAGE_UNSUPPORTED;
  }
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
  return bytes;
}
