// A paste of images into a bubble, from the paste event to the inserted managed images: the
// selection is recorded at once under a paste id, the slow part (imports, the system clipboard)
// runs as a tracked media job, and the result replaces the recorded range as one undo step.
// Every refusal is thrown from the job, so it stays a failed job until retried or cancelled.
import type { Editor } from '@tiptap/core';
import { DOMParser as SchemaParser, type Slice, type Node as ProseMirrorNode } from '@tiptap/pm/model';
import type { AssetMeta } from '../notebook/types';
import { isContentHash } from '../notebook/validate';
import { newId } from '../notebook/ids';
import { messageOf } from '../i18n/display';
import type { BubbleMedia } from '../media/bubbleMedia';
import { isImageRefusal } from '../media/mediaJobs';
import {
  ASSET_ATTRIBUTE,
  EDITOR_CLOSED,
  IMAGE_NOT_INSERTED,
  MANAGED_IMAGE_ALT,
  MANAGED_IMAGE_WIDTH,
  NO_BUBBLE_CLIPBOARD_IMAGE,
  PASTE_POSITION_LOST,
  WIDTH_ATTRIBUTE,
  decodeBase64,
  htmlImageSource,
  imageFileIndex,
  type BubblePasteKind,
  type PasteOffer,
} from './bubblePaste';
import { forgetPaste, pasteRange, recordPaste, replacePaste } from './pasteRanges';

export interface BubblePasteDeps {
  media: BubbleMedia;
  /** The bubble's editor as it is now; null once it was closed. */
  editor(): Editor | null;
  /** Shows a message in the bubble's paste line; `job` names the failed job it belongs to. */
  report(message: string | null, job?: number): void;
  parseHtml?(html: string): Document;
  newId?(): string;
}

interface Offer extends PasteOffer {
  readonly files: ArrayLike<File>;
}

const parseHtmlDefault = (html: string) => new DOMParser().parseFromString(html, 'text/html');

function live(editor: Editor | null): Editor {
  if (!editor || editor.isDestroyed) throw EDITOR_CLOSED;
  return editor;
}

/**
 * Imports the images of pasted HTML and rewrites their elements to name the stored assets. An
 * image refused for what it is (remote, unsupported, damaged) is left out, so the text around it
 * still arrives; `dropped` holds the first such refusal.
 */
async function importHtmlImages(document: Document, media: BubbleMedia): Promise<{ metas: AssetMeta[]; dropped: string | null }> {
  const metas: AssetMeta[] = [];
  let dropped: string | null = null;
  for (const image of Array.from(document.querySelectorAll('img'))) {
    const hash = image.getAttribute(ASSET_ATTRIBUTE);
    let meta: AssetMeta;
    try {
      if (isContentHash(hash)) {
        meta = media.knownAsset(hash) ?? (await media.client.info(hash));
      } else {
        const source = htmlImageSource(image.getAttribute('src'));
        if (source.kind === 'refused') throw source.message;
        meta = await media.client.import(decodeBase64(source.base64));
      }
    } catch (error) {
      if (!isImageRefusal(messageOf(error))) throw error;
      dropped ??= messageOf(error);
      image.remove();
      continue;
    }
    for (const name of ['src', 'srcset', 'data-src', 'data-srcset']) image.removeAttribute(name);
    image.setAttribute(ASSET_ATTRIBUTE, meta.id);
    if (!image.hasAttribute(WIDTH_ATTRIBUTE)) image.setAttribute(WIDTH_ATTRIBUTE, String(MANAGED_IMAGE_WIDTH));
    metas.push(meta);
  }
  return { metas, dropped };
}

function imageNodes(editor: Editor, meta: AssetMeta): ProseMirrorNode[] {
  const { managedImage, paragraph } = editor.schema.nodes;
  if (!managedImage || !paragraph) throw IMAGE_NOT_INSERTED;
  return [managedImage.create({ assetId: meta.id, width: MANAGED_IMAGE_WIDTH, alt: MANAGED_IMAGE_ALT }), paragraph.create()];
}

/**
 * Scrolls the bubble's text to the first image inserted at or after `from`. Only the nearest
 * scrolling box moves: the canvas places its cards itself and must never scroll.
 */
function revealImageFrom(editor: Editor, from: number): void {
  const doc = editor.state.doc;
  let found = -1;
  doc.nodesBetween(Math.min(from, doc.content.size), doc.content.size, (node, pos) => {
    if (found < 0 && node.type.name === 'managedImage') found = pos;
    return found < 0;
  });
  const element = (found >= 0 ? editor.view.nodeDOM(found) : null) as HTMLElement | null;
  if (!element || typeof element.getBoundingClientRect !== 'function') return;
  for (let box = element.parentElement; box; box = box.parentElement) {
    if (!/(auto|scroll)/.test(getComputedStyle(box).overflowY)) continue;
    const outer = box.getBoundingClientRect();
    const inner = element.getBoundingClientRect();
    if (inner.bottom > outer.bottom) box.scrollTop += Math.min(inner.bottom - outer.bottom, inner.top - outer.top) + 8;
    else if (inner.top < outer.top) box.scrollTop -= outer.top - inner.top + 8;
    return;
  }
}

/** Starts the image flow for a paste into `editor`; returns the media job's id. */
export function startBubblePaste(deps: BubblePasteDeps, editor: Editor, kind: BubblePasteKind, offer: Offer | null): number {
  const makeId = deps.newId ?? newId;
  const pasteId = makeId();
  const requestId = makeId();
  recordPaste(editor.view, pasteId);
  // What the clipboard holds is read now: the event's data is gone once the handler returns.
  const file = kind === 'file' && offer ? offer.files[imageFileIndex(offer.files)] ?? null : null;
  const html = kind === 'html' && offer ? offer.getData('text/html') : '';
  const { media } = deps;
  let job = 0;

  // Resolves with the note to show once the paste is in (an image of the HTML left out), or null.
  const body = async (): Promise<string | null> => {
    let metas: AssetMeta[];
    let note: string | null = null;
    let content: (target: Editor) => Slice | ProseMirrorNode[];
    if (kind === 'html') {
      const document = (deps.parseHtml ?? parseHtmlDefault)(html);
      const imported = await importHtmlImages(document, media);
      metas = imported.metas;
      note = imported.dropped;
      // Nothing left once the refused images are out: pasting the empty rest would only delete
      // what the selection held, so the paste is refused as a whole.
      if (note !== null && metas.length === 0 && (document.body.textContent ?? '').trim() === '') throw note;
      content = (target) => SchemaParser.fromSchema(target.schema).parseSlice(document.body);
    } else {
      let meta: AssetMeta;
      if (kind === 'file') {
        if (!file) throw NO_BUBBLE_CLIPBOARD_IMAGE;
        meta = await media.client.import(file);
      } else {
        const answer = await media.client.fromClipboard(requestId);
        if (answer === null) throw NO_BUBBLE_CLIPBOARD_IMAGE;
        meta = answer.meta;
      }
      metas = [meta];
      content = (target) => imageNodes(target, meta);
    }
    const target = live(deps.editor());
    media.addAssets(metas);
    const from = pasteRange(target.state, pasteId)?.from ?? 0;
    let result;
    try {
      result = replacePaste(target.view, pasteId, content(target));
    } catch {
      result = 'refused' as const;
    }
    if (result === 'lost') throw PASTE_POSITION_LOST;
    if (result === 'refused') throw IMAGE_NOT_INSERTED;
    // The image is in: showing it is a courtesy that must never turn the paste into a failure.
    try {
      revealImageFrom(target, from);
    } catch {
      // Nothing to scroll.
    }
    return note;
  };

  job = media.jobs.run(
    async () => {
      let note: string | null;
      try {
        note = await body();
      } catch (error) {
        // An image refused for what it is cannot be retried: its message comes without the
        // retry and cancel buttons.
        deps.report(messageOf(error), isImageRefusal(messageOf(error)) ? undefined : job);
        throw error;
      }
      deps.report(note);
    },
    (reason) => {
      if (kind === 'system') void media.client.cancelClipboard(requestId).catch(() => undefined);
      const target = deps.editor();
      if (target && !target.isDestroyed) forgetPaste(target.view, pasteId);
      if (reason === 'user') deps.report(null);
    },
  );
  return job;
}
