// What pointer and keyboard gestures on the tree mean, apart from any view: the drop zone under
// the pointer, the move a drop asks for, and where the arrow keys take the focus.
import type { TreeNode } from '../notebook/types';
import { childrenOf, subtreeIds, type Row } from './views';

export type DropZone = 'before' | 'inside' | 'after';

/** The zone for a pointer at `ratio` (0 top … 1 bottom) of a row's height. */
export function dropZone(ratio: number, kind: TreeNode['kind']): DropZone {
  if (ratio < 0.25) return 'before';
  if (ratio > 0.75) return 'after';
  if (kind === 'folder') return 'inside';
  return ratio < 0.5 ? 'before' : 'after';
}

export interface MoveRequest {
  parentId: string | null;
  beforeId: string | null;
}

/**
 * The move a drop asks for: inside a folder goes to its end, before a row goes before it, after a
 * row goes before the row's next sibling (or to the end). Null when nothing is to be done.
 */
export function dropMove(nodes: readonly TreeNode[], dragged: string, target: TreeNode | 'root', zone: DropZone): MoveRequest | null {
  if (target === 'root') return { parentId: null, beforeId: null };
  if (target.id === dragged) return null;
  if (zone === 'inside') return { parentId: target.id, beforeId: null };
  if (zone === 'before') return { parentId: target.parentId, beforeId: target.id };
  const siblings = childrenOf(nodes, target.parentId);
  const index = siblings.findIndex((node) => node.id === target.id);
  let next = siblings[index + 1];
  if (next?.id === dragged) next = siblings[index + 2];
  return { parentId: target.parentId, beforeId: next?.id ?? null };
}

/** Whether a row may receive the dragged node at all (never inside the node's own subtree). */
export function canDropOn(nodes: readonly TreeNode[], dragged: string, target: TreeNode): boolean {
  return target.id === dragged || !subtreeIds(nodes, dragged).has(target.id);
}

export type TreeKeyAction =
  | { kind: 'focus'; index: number }
  | { kind: 'expand'; id: string; value: boolean }
  | { kind: 'activate' }
  | { kind: 'rename' }
  | { kind: 'trash' }
  | { kind: 'closeMenu' }
  | { kind: 'none' };

/** The meaning of a key on the row at `index`; 'none' for keys the tree leaves alone. */
export function treeKey(key: string, rows: readonly Row[], index: number): TreeKeyAction | null {
  const row = rows[index];
  if (!row) return null;
  const last = rows.length - 1;
  switch (key) {
    case 'ArrowDown':
      return { kind: 'focus', index: Math.min(last, index + 1) };
    case 'ArrowUp':
      return { kind: 'focus', index: Math.max(0, index - 1) };
    case 'Home':
      return { kind: 'focus', index: 0 };
    case 'End':
      return { kind: 'focus', index: last };
    case 'ArrowRight':
      if (row.node.kind !== 'folder') return { kind: 'none' };
      if (!row.node.expanded) return { kind: 'expand', id: row.node.id, value: true };
      if ((rows[index + 1]?.depth ?? -1) > row.depth) return { kind: 'focus', index: index + 1 };
      return { kind: 'none' };
    case 'ArrowLeft': {
      if (row.node.kind === 'folder' && row.node.expanded) return { kind: 'expand', id: row.node.id, value: false };
      for (let i = index - 1; i >= 0; i -= 1) {
        if (rows[i]!.node.id === row.node.parentId) return { kind: 'focus', index: i };
      }
      return { kind: 'none' };
    }
    case 'Enter':
    case ' ':
      return { kind: 'activate' };
    case 'F2':
      return { kind: 'rename' };
    case 'Delete':
      return { kind: 'trash' };
    case 'Escape':
      return { kind: 'closeMenu' };
    default:
      return null;
  }
}
