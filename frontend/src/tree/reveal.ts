// Opening a search result: the checks that a hit still points at something live, the change that
// opens its lesson and shows its place in the tree, and the reveal request that the tree and the
// canvas follow (which row to focus, which card to bring into view, which words to highlight).
import type { Workspace } from '../notebook/types';
import { nodeMap } from './views';
import { expandAncestors, openLesson, type TreeEnv } from './operations';
import { orThrow } from '../notebook/result';
import type { Hit } from './search';

export const RESULT_GONE = 'Il risultato non è più disponibile. Ripeti la ricerca.';
export const RESULT_IN_TRASH = 'Il risultato è nel cestino.';
export const BUBBLE_GONE = 'Bollicina non più disponibile.';
export const TEXT_GONE = 'Testo non più disponibile.';

/** Throws when the hit's lesson or folder is gone or lies in the trash (itself or an ancestor). */
export function checkHitPlace(workspace: Workspace, hit: Hit): void {
  const nodes = workspace.navigation?.nodes ?? [];
  const target = hit.lessonId ?? hit.nodeId;
  if (nodes.length === 0) {
    if (target !== workspace.id) throw RESULT_GONE;
    return;
  }
  const byId = nodeMap(nodes);
  let cursor = byId.get(target);
  if (!cursor || (hit.kind === 'folder' ? cursor.kind !== 'folder' : cursor.kind !== 'lesson')) throw RESULT_GONE;
  const seen = new Set<string>();
  while (cursor && !seen.has(cursor.id)) {
    if (cursor.deletedAt !== null) throw RESULT_IN_TRASH;
    seen.add(cursor.id);
    cursor = cursor.parentId === null ? undefined : byId.get(cursor.parentId);
  }
}

/**
 * The change that opens a hit: its lesson becomes active (a bubble hit's bubble is opened), and
 * every folder above it (and a folder hit's own folder) is expanded.
 */
export function openHit(workspace: Workspace, hit: Hit, env: Pick<TreeEnv, 'now'>): Workspace {
  checkHitPlace(workspace, hit);
  if (hit.kind === 'folder') return expandAncestors(workspace, hit.nodeId, true);
  let next = orThrow(openLesson(workspace, hit.lessonId ?? hit.nodeId, env));
  if (hit.kind === 'bubble') {
    const bubble = next.bubbles[hit.nodeId];
    if (!bubble) throw BUBBLE_GONE;
    if (!bubble.open) next = { ...next, bubbles: { ...next.bubbles, [hit.nodeId]: { ...bubble, open: true } } };
  } else if (hit.kind === 'text' && !next.blocks.some((block) => block.id === hit.nodeId)) {
    throw TEXT_GONE;
  }
  return expandAncestors(next, next.id, false);
}

/** What the tree and the canvas show after a result was opened. */
export interface RevealRequest {
  hit: Hit;
  /** The query words, for highlighting in rich text. */
  words: string[];
  /** The tree row to focus and scroll to. */
  treeId: string;
  /** The card to bring into view: the first block for a lesson hit, none for a folder. */
  cardId: string | null;
  at: number;
}

export function revealFor(workspace: Workspace, hit: Hit, words: string[], at: number): RevealRequest {
  const treeId = hit.kind === 'folder' ? hit.nodeId : (hit.lessonId ?? hit.nodeId);
  let cardId: string | null = null;
  if (hit.kind === 'lesson') cardId = workspace.blocks[0]?.id ?? null;
  else if (hit.kind === 'text' || hit.kind === 'bubble') cardId = hit.nodeId;
  return { hit, words, treeId, cardId, at };
}

/**
 * The reveal request of the search panel, published for whoever shows the notebook. Views read
 * `current` and subscribe; the panel sets and clears it.
 */
class RevealStore {
  current: RevealRequest | null = null;
  private readonly listeners = new Set<() => void>();

  set(request: RevealRequest | null): void {
    this.current = request;
    for (const listener of [...this.listeners]) listener();
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }
}

export const reveal = new RevealStore();
