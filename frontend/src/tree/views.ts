// Views derived from the tree nodes: children in their order, subtrees, the rows the sidebar
// shows, breadcrumbs, the labels of move destinations and the trash list. Pure and linear in the
// number of nodes, so a tree of thousands of items can be derived on every change.
import type { TreeNode } from '../notebook/types';

export const PATH_SEPARATOR = ' / ';
const PATH_LABEL_BUDGET = 180;

export function compareSiblings(a: TreeNode, b: TreeNode): number {
  return a.order - b.order || a.id.localeCompare(b.id);
}

export function nodeMap(nodes: readonly TreeNode[]): Map<string, TreeNode> {
  return new Map(nodes.map((node) => [node.id, node]));
}

/** The live children of every parent (null for the root), each list in sibling order. */
export function childIndex(nodes: readonly TreeNode[]): Map<string | null, TreeNode[]> {
  const index = new Map<string | null, TreeNode[]>();
  for (const node of nodes) {
    if (node.deletedAt !== null) continue;
    const list = index.get(node.parentId);
    if (list) list.push(node);
    else index.set(node.parentId, [node]);
  }
  for (const list of index.values()) list.sort(compareSiblings);
  return index;
}

/** The live children of one parent in sibling order. */
export function childrenOf(nodes: readonly TreeNode[], parentId: string | null): TreeNode[] {
  return nodes.filter((node) => node.parentId === parentId && node.deletedAt === null).sort(compareSiblings);
}

/** A node and all its descendants, in the trash or not. */
export function subtreeIds(nodes: readonly TreeNode[], id: string): Set<string> {
  const byParent = new Map<string, string[]>();
  for (const node of nodes) {
    if (node.parentId === null) continue;
    const list = byParent.get(node.parentId);
    if (list) list.push(node.id);
    else byParent.set(node.parentId, [node.id]);
  }
  const ids = new Set<string>();
  const stack = [id];
  while (stack.length > 0) {
    const next = stack.pop()!;
    if (ids.has(next)) continue;
    ids.add(next);
    for (const child of byParent.get(next) ?? []) stack.push(child);
  }
  return ids;
}

export interface Row {
  node: TreeNode;
  depth: number;
}

/** Depth-first over live nodes, entering folders only when they are expanded. */
export function visibleRows(nodes: readonly TreeNode[], forceOpen: ReadonlySet<string> = new Set()): Row[] {
  const index = childIndex(nodes);
  const rows: Row[] = [];
  const stack: Row[] = [];
  const push = (parentId: string | null, depth: number) => {
    const children = index.get(parentId) ?? [];
    for (let i = children.length - 1; i >= 0; i -= 1) stack.push({ node: children[i]!, depth });
  };
  push(null, 0);
  const seen = new Set<string>();
  while (stack.length > 0) {
    const row = stack.pop()!;
    if (seen.has(row.node.id)) continue;
    seen.add(row.node.id);
    rows.push(row);
    if (row.node.kind === 'folder' && (row.node.expanded || forceOpen.has(row.node.id))) push(row.node.id, row.depth + 1);
  }
  return rows;
}

/** The node and its ancestors, from the top of the tree down. */
export function ancestry(nodes: readonly TreeNode[], id: string): TreeNode[] {
  const byId = nodeMap(nodes);
  const chain: TreeNode[] = [];
  const seen = new Set<string>();
  let cursor = byId.get(id);
  while (cursor && !seen.has(cursor.id)) {
    seen.add(cursor.id);
    chain.unshift(cursor);
    cursor = cursor.parentId === null ? undefined : byId.get(cursor.parentId);
  }
  return chain;
}

/** What the lesson header shows above the title: the folders down to the lesson, or null at the root. */
export function lessonFolders(nodes: readonly TreeNode[], lessonId: string): string | null {
  const chain = ancestry(nodes, lessonId).slice(0, -1);
  return chain.length === 0 ? null : chain.map((node) => node.title).join(PATH_SEPARATOR);
}

/** A folder's label in the move dialog: its own title, then ancestors while they fit, "…" for the rest. */
export function pathLabel(nodes: readonly TreeNode[], folderId: string): string {
  const chain = ancestry(nodes, folderId);
  const own = chain.pop();
  if (!own) return '';
  const parts = [own.title];
  let length = own.title.length;
  while (chain.length > 0) {
    const next = chain[chain.length - 1]!;
    if (length + next.title.length + 3 >= PATH_LABEL_BUDGET) break;
    length += next.title.length + 3;
    parts.unshift(next.title);
    chain.pop();
  }
  if (chain.length > 0) parts.unshift('…');
  return parts.join(PATH_SEPARATOR);
}

/** The tops of the trashed groups: deleted nodes whose parent does not carry the same stamp. */
export function trashTops(nodes: readonly TreeNode[]): TreeNode[] {
  const byId = nodeMap(nodes);
  return nodes.filter((node) => {
    if (node.deletedAt === null) return false;
    const parent = node.parentId === null ? undefined : byId.get(node.parentId);
    return !parent || parent.deletedAt !== node.deletedAt;
  });
}

/** The live folders and lessons a trash operation on this node would take along. */
export function liveCounts(nodes: readonly TreeNode[], id: string): { folders: number; lessons: number } {
  const ids = subtreeIds(nodes, id);
  let folders = 0;
  let lessons = 0;
  for (const node of nodes) {
    if (!ids.has(node.id) || node.deletedAt !== null) continue;
    if (node.kind === 'folder') folders += 1;
    else lessons += 1;
  }
  return { folders, lessons };
}

/** The parts of a count worth saying, in order: "1 lesson", never "0 folders and 1 lesson". */
export function countParts(counts: { folders: number; lessons: number }): { key: 'folders' | 'lessons'; count: number }[] {
  return (['folders', 'lessons'] as const).filter((key) => counts[key] > 0).map((key) => ({ key, count: counts[key] }));
}

/** Live folders outside a node's subtree: where the move dialog may put it. */
export function moveDestinations(nodes: readonly TreeNode[], id: string): TreeNode[] {
  const excluded = subtreeIds(nodes, id);
  return nodes.filter((node) => node.kind === 'folder' && node.deletedAt === null && !excluded.has(node.id));
}

/**
 * Where an item created from the keyboard goes, from the tree's selected row: inside a selected
 * folder, beside a selected lesson (in its folder), at the root when nothing live is selected or
 * the lesson's folder is gone.
 */
export function newItemParent(nodes: readonly TreeNode[], selectedId: string | null): string | null {
  const byId = nodeMap(nodes);
  const selected = selectedId === null ? undefined : byId.get(selectedId);
  if (!selected || selected.deletedAt !== null) return null;
  if (selected.kind === 'folder') return selected.id;
  const parent = selected.parentId === null ? undefined : byId.get(selected.parentId);
  return parent && parent.kind === 'folder' && parent.deletedAt === null ? parent.id : null;
}
