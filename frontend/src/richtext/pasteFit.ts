// Pasted content made to fit the nesting limit before it reaches the editor: lists and quotes
// nested deeper than the room left at the paste position keep as many levels as fit, and the
// levels below become plain paragraphs in their original order, so no text is lost or reordered.
import type { RichNode } from '../notebook/types';

const WRAPPERS = new Set(['bulletList', 'orderedList', 'blockquote']);

/** Levels a node takes: itself and its deepest descendant (a leaf takes 1). */
export function height(node: RichNode): number {
  let deepest = 0;
  for (const child of node.content ?? []) deepest = Math.max(deepest, height(child));
  return 1 + deepest;
}

/** The blocks with text or leaves inside a wrapper, in document order. */
function innerBlocks(node: RichNode): RichNode[] {
  if (!WRAPPERS.has(node.type) && node.type !== 'listItem') return [node];
  return (node.content ?? []).flatMap(innerBlocks);
}

function fitItem(item: RichNode, room: number): RichNode {
  return { ...item, content: (item.content ?? []).flatMap((child) => fitBlock(child, room - 1)) };
}

/** `node` as one or more blocks of at most `room` levels (a text block itself never shrinks). */
function fitBlock(node: RichNode, room: number): RichNode[] {
  if (height(node) <= room) return [node];
  if (node.type === 'bulletList' || node.type === 'orderedList') {
    // A list needs four levels for its first line: the list, the item, the paragraph, the text.
    if (room >= 4) return [{ ...node, content: (node.content ?? []).map((item) => fitItem(item, room - 1)) }];
    return innerBlocks(node).flatMap((block) => fitBlock(block, room));
  }
  if (node.type === 'blockquote') {
    if (room >= 3) return [{ ...node, content: (node.content ?? []).flatMap((child) => fitBlock(child, room - 1)) }];
    return innerBlocks(node).flatMap((block) => fitBlock(block, room));
  }
  if (node.type === 'listItem') return [fitItem(node, room)];
  return [node];
}

/**
 * The top-level nodes of a paste made to take at most `room` levels. Returns the same array
 * when everything already fits.
 */
export function fitNodes(nodes: RichNode[], room: number): RichNode[] {
  if (nodes.every((node) => height(node) <= room)) return nodes;
  return nodes.flatMap((node) => fitBlock(node, room));
}

/**
 * The room a paste has below the position where it lands: a node at depth `maxDepth` is refused
 * and the document itself is at 0; two levels are kept free for the wrapping a paste may need
 * where it lands (a list item pasted into a paragraph gets a list around it).
 */
export function roomAt(depth: number, maxDepth: number): number {
  return Math.max(1, maxDepth - 1 - depth - 2);
}
