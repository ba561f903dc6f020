// Anchors crossing the clipboard. On copy every inline anchor carries a snapshot of its bubble,
// so the text can recreate it elsewhere; on paste every anchor gets a new id and keeps its bubble
// only when that bubble is really the one it was copied from. Pure functions over the rich-text
// JSON of the copied or pasted slice.
import type { Bubble, RichNode } from '../notebook/types';
import { deepCopy } from '../notebook/types';
import { isIdentifier, validateDocument } from '../notebook/validate';
import { newId } from '../notebook/ids';

export interface Snapshot {
  title: string;
  content: RichNode;
  archiveId?: string;
}

function mapAnchors(nodes: readonly RichNode[], map: (attrs: Record<string, unknown>) => Record<string, unknown>): RichNode[] {
  return nodes.map((node) => {
    let next = node;
    if (node.type === 'inlineAnchor') next = { ...node, attrs: map({ ...(node.attrs ?? {}) }) };
    if (Array.isArray(node.content)) next = { ...next, content: mapAnchors(node.content, map) };
    return next;
  });
}

/** Gives every anchor of a copied slice a snapshot of its bubble (a missing bubble keeps the old one). */
export function snapshotAnchors(
  nodes: readonly RichNode[],
  bubbles: Readonly<Record<string, Bubble>>,
  archiveId: string | undefined,
): RichNode[] {
  return mapAnchors(nodes, (attrs) => {
    const bubbleId = attrs.bubbleId;
    if (typeof bubbleId !== 'string' || !Object.prototype.hasOwnProperty.call(bubbles, bubbleId)) return attrs;
    const bubble = bubbles[bubbleId]!;
    const snapshot: Snapshot = { title: bubble.title, content: deepCopy(bubble.content) };
    if (archiveId !== undefined) snapshot.archiveId = archiveId;
    return { ...attrs, snapshot };
  });
}

/** A snapshot as the document rules accept it: text title, anchor-free rich text, valid origin. */
export function checkedSnapshot(value: unknown): Snapshot | null {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return null;
  const { title, content, archiveId } = value as Record<string, unknown>;
  if (typeof title !== 'string') return null;
  if ('archiveId' in (value as object) && !isIdentifier(archiveId)) return null;
  // The rules of bubble content are those of a snapshot's content: check it as one.
  const probe = {
    version: 1,
    id: 'probe',
    title: '',
    blocks: [{ id: 'probe-block', title: '', position: { x: 0, y: 0 }, width: 520, content: { type: 'doc', content: [{ type: 'paragraph' }] } }],
    bubbles: { probe: { id: 'probe', title, position: { x: 0, y: 0 }, width: 340, height: 270, open: true, content } },
    viewport: { x: 0, y: 0, zoom: 1 },
    showLines: true,
  };
  let text: string;
  try {
    text = JSON.stringify(probe);
  } catch {
    return null;
  }
  if (validateDocument(text) !== null) return null;
  const snapshot: Snapshot = { title, content: deepCopy(content as RichNode) };
  if (archiveId !== undefined) snapshot.archiveId = archiveId as string;
  return snapshot;
}

export interface PasteContext {
  bubbles: Readonly<Record<string, Bubble>>;
  archiveId: string | undefined;
  makeId?: () => string;
}

/**
 * Renews the anchors of a pasted slice: each gets a new id; its bubble id is kept when valid and
 * not foreign (foreign: this notebook has an identity, this lesson has a bubble of that id, and
 * the snapshot came from another archive). Replaced bubble ids are shared by all anchors of the
 * slice that shared the old one. Invalid snapshots are dropped.
 */
export function renewPastedAnchors(nodes: readonly RichNode[], context: PasteContext): RichNode[] {
  const makeId = context.makeId ?? newId;
  const replacements = new Map<string, string>();
  return mapAnchors(nodes, (attrs) => {
    const id = makeId();
    const snapshot = attrs.snapshot === undefined || attrs.snapshot === null ? null : checkedSnapshot(attrs.snapshot);
    const old = attrs.bubbleId;
    const exists = typeof old === 'string' && Object.prototype.hasOwnProperty.call(context.bubbles, old);
    const foreign = context.archiveId !== undefined && exists && snapshot?.archiveId !== context.archiveId;
    let bubbleId: string;
    if (isIdentifier(old) && !foreign) {
      bubbleId = old;
    } else {
      const key = typeof old === 'string' ? old : '';
      bubbleId = replacements.get(key) ?? makeId();
      replacements.set(key, bubbleId);
    }
    const next: Record<string, unknown> = { ...attrs, id, bubbleId };
    if (snapshot === null) delete next.snapshot;
    else next.snapshot = snapshot;
    return next;
  });
}

/** Whether pasted HTML carries anchors (refused inside bubbles). */
export function htmlHasAnchors(html: string): boolean {
  return html.includes('data-anchor-id');
}
