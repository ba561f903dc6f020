import { describe, expect, it } from 'vitest';
import type { TreeNode, Workspace } from '../../notebook/types';
import { lessonNode, makeLesson } from '../../testing/notebooks';
import { INTO_OWN_SUBTREE } from '../../tree/operations';
import { moveChoices, rowMenuEntries, type RowMenuActions } from './treeMenu';

const folder = (id: string, title: string, order: number, parentId: string | null = null): TreeNode => ({
  ...lessonNode(id, title, order, parentId),
  kind: 'folder',
  expanded: false,
});

/**
 *   Storia (S)             l0 (active, root)
 *   ├─ Antica (A)
 *   │   └─ Roma (R)
 *   └─ l1
 *   Geografia (G)
 */
function notebook(): Workspace {
  const nodes = [
    lessonNode('l0', 'Inizio', 0),
    folder('S', 'Storia', 1),
    folder('A', 'Antica', 0, 'S'),
    folder('R', 'Roma', 0, 'A'),
    lessonNode('l1', 'Lezione', 1, 'S'),
    folder('G', 'Geografia', 2),
  ];
  return { ...makeLesson('l0', 'Inizio'), version: 1, navigation: { nodes, documents: { l1: makeLesson('l1', 'Lezione') } } };
}

const node = (id: string) => notebook().navigation!.nodes.find((item) => item.id === id)!;
const env = { now: () => new Date('2025-05-01T10:00:00Z') };

function recorder() {
  const calls: string[] = [];
  const actions: RowMenuActions = {
    create: (kind, parentId) => calls.push(`create ${kind} in ${parentId}`),
    rename: (target) => calls.push(`rename ${target.id}`),
    duplicate: (target) => calls.push(`duplicate ${target.id}`),
    chooseMove: (target) => calls.push(`move ${target.id}`),
    moveUp: (target) => calls.push(`up ${target.id}`),
    moveDown: (target) => calls.push(`down ${target.id}`),
    trash: (target) => calls.push(`trash ${target.id}`),
  };
  return { calls, actions };
}

describe('a tree row’s menu', () => {
  it.each([
    ['a folder', 'S', ['new-folder', 'new-lesson', 'rename', 'move', 'move-up', 'move-down', 'trash']],
    ['a lesson', 'l1', ['rename', 'duplicate', 'move', 'move-up', 'move-down', 'trash']],
  ])('offers what %s can do, each entry acting on that row', (_name, id, expected) => {
    const { calls, actions } = recorder();
    const entries = rowMenuEntries(node(id), true, actions, (key) => `«${key}»`);
    expect(entries.map((entry) => entry.id)).toEqual(expected);
    expect(entries.every((entry) => !entry.disabled && entry.label.startsWith('«'))).toBe(true);
    expect(entries.filter((entry) => entry.danger).map((entry) => entry.id)).toEqual(['trash']);
    for (const entry of entries) entry.run();
    expect(calls).toEqual(
      id === 'S'
        ? ['create folder in S', 'create lesson in S', 'rename S', 'move S', 'up S', 'down S', 'trash S']
        : ['rename l1', 'duplicate l1', 'move l1', 'up l1', 'down l1', 'trash l1'],
    );
  });

  it('offers nothing that changes the notebook while it may not be edited', () => {
    const entries = rowMenuEntries(node('S'), false, recorder().actions, (key) => key);
    expect(entries.length).toBeGreaterThan(0);
    expect(entries.every((entry) => entry.disabled)).toBe(true);
  });
});

describe('the move chooser', () => {
  it('lists the root and every live folder in tree order, refusing a folder itself and its descendants', () => {
    const w = notebook();
    const choices = moveChoices(w, 'A', 'Radice', env);
    expect(choices.map((choice) => [choice.parentId, choice.refusal])).toEqual([
      [null, null],
      ['S', null],
      ['A', INTO_OWN_SUBTREE],
      ['R', INTO_OWN_SUBTREE],
      ['G', null],
    ]);
    expect(choices[0]!.label).toBe('Radice');
    expect(choices.find((choice) => choice.parentId === 'R')!.label).toContain('Roma');
  });

  it('lets a lesson go anywhere, and leaves trashed folders out', () => {
    const w = notebook();
    const trashed = { ...w, navigation: { ...w.navigation!, nodes: w.navigation!.nodes.map((item) => (item.id === 'G' ? { ...item, deletedAt: '2025-01-02T00:00:00.000Z' } : item)) } };
    const choices = moveChoices(trashed, 'l1', 'Radice', env);
    expect(choices.map((choice) => choice.parentId)).toEqual([null, 'S', 'A', 'R']);
    expect(choices.every((choice) => choice.refusal === null)).toBe(true);
  });
});
