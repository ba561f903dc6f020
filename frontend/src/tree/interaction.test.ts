import { describe, expect, it } from 'vitest';
import type { TreeNode } from '../notebook/types';
import { lessonNode } from '../testing/notebooks';
import { canDropOn, dropMove, dropZone, treeKey } from './interaction';
import { visibleRows } from './views';

const folder = (id: string, order: number, parentId: string | null = null, expanded = true): TreeNode => ({
  ...lessonNode(id, id, order, parentId),
  kind: 'folder',
  expanded,
});

// F (open) ─ a, b, G (closed) ─ c ; then x at the root
const nodes: TreeNode[] = [
  folder('F', 0),
  lessonNode('a', 'a', 0, 'F'),
  lessonNode('b', 'b', 1, 'F'),
  folder('G', 2, 'F', false),
  lessonNode('c', 'c', 0, 'G'),
  lessonNode('x', 'x', 1),
];
const byId = (id: string) => nodes.find((node) => node.id === id)!;

describe('drop zones and moves', () => {
  it.each([
    [0.1, 'lesson', 'before'],
    [0.4, 'lesson', 'before'],
    [0.6, 'lesson', 'after'],
    [0.9, 'lesson', 'after'],
    [0.1, 'folder', 'before'],
    [0.5, 'folder', 'inside'],
    [0.74, 'folder', 'inside'],
    [0.8, 'folder', 'after'],
  ] as const)('%d of a %s row is %s', (ratio, kind, zone) => {
    expect(dropZone(ratio, kind)).toBe(zone);
  });

  it.each([
    ['inside a folder goes to its end', 'x', 'G', 'inside', { parentId: 'G', beforeId: null }],
    ['before a row', 'x', 'b', 'before', { parentId: 'F', beforeId: 'b' }],
    ['after a row goes before its next sibling', 'x', 'a', 'after', { parentId: 'F', beforeId: 'b' }],
    ['after the last row goes to the end', 'x', 'G', 'after', { parentId: 'F', beforeId: null }],
    ['a drop on the dragged row itself does nothing', 'a', 'a', 'after', null],
    ['after the previous sibling keeps the place', 'b', 'a', 'after', { parentId: 'F', beforeId: 'G' }],
  ] as const)('%s', (_name, dragged, target, zone, expected) => {
    expect(dropMove(nodes, dragged, byId(target), zone)).toEqual(expected);
  });

  it('sends a drop on the root strip to the end of the root, and refuses targets inside the dragged folder', () => {
    expect(dropMove(nodes, 'a', 'root', 'inside')).toEqual({ parentId: null, beforeId: null });
    expect(canDropOn(nodes, 'F', byId('c'))).toBe(false);
    expect(canDropOn(nodes, 'F', byId('F'))).toBe(true);
    expect(canDropOn(nodes, 'a', byId('G'))).toBe(true);
  });
});

describe('tree keys', () => {
  const rows = visibleRows(nodes);
  const at = (id: string) => rows.findIndex((row) => row.node.id === id);

  it('lists the visible rows depth first, entering only open folders', () => {
    expect(rows.map((row) => `${row.node.id}${row.depth}`)).toEqual(['F0', 'a1', 'b1', 'G1', 'x0']);
  });

  it.each([
    ['ArrowDown', 'a', { kind: 'focus', index: 2 }],
    ['ArrowDown', 'x', { kind: 'focus', index: 4 }],
    ['ArrowUp', 'F', { kind: 'focus', index: 0 }],
    ['Home', 'b', { kind: 'focus', index: 0 }],
    ['End', 'a', { kind: 'focus', index: 4 }],
    ['ArrowRight', 'F', { kind: 'focus', index: 1 }],
    ['ArrowRight', 'G', { kind: 'expand', id: 'G', value: true }],
    ['ArrowRight', 'a', { kind: 'none' }],
    ['ArrowLeft', 'F', { kind: 'expand', id: 'F', value: false }],
    ['ArrowLeft', 'G', { kind: 'focus', index: 0 }],
    ['ArrowLeft', 'b', { kind: 'focus', index: 0 }],
    ['ArrowLeft', 'x', { kind: 'none' }],
    ['Enter', 'a', { kind: 'activate' }],
    [' ', 'F', { kind: 'activate' }],
    ['F2', 'a', { kind: 'rename' }],
    ['Delete', 'a', { kind: 'trash' }],
    ['Escape', 'a', { kind: 'closeMenu' }],
    ['q', 'a', null],
  ] as const)('%s on %s', (key, id, action) => {
    expect(treeKey(key, rows, at(id))).toEqual(action);
  });
});
