import { describe, expect, it } from 'vitest';
import type { TreeNode } from '../notebook/types';
import { lessonNode } from '../testing/notebooks';
import { countParts, lessonFolders, newItemParent, pathLabel } from './views';

const folder = (id: string, title: string, parentId: string | null = null): TreeNode => ({
  ...lessonNode(id, title, 0, parentId),
  kind: 'folder',
  expanded: true,
});

// A folder with a subfolder holding a lesson, a lesson at the root, and one whose folder is gone.
const TREE: TreeNode[] = [
  folder('storia', 'Storia'),
  folder('moderna', 'Età moderna', 'storia'),
  lessonNode('rivoluzione', 'Rivoluzione', 0, 'moderna'),
  lessonNode('sola', 'Da sola'),
  lessonNode('orfana', 'Orfana', 0, 'manca'),
];

describe('the lesson header path', () => {
  const nodes = TREE;

  it.each([
    ['a lesson two folders down', 'rivoluzione', 'Storia / Età moderna'],
    ['a lesson at the root', 'sola', null],
    ['a lesson whose parent is unknown', 'orfana', null],
    ['a lesson that is not in the tree', 'altrove', null],
  ])('%s', (_name, id, path) => {
    expect(lessonFolders(nodes, id)).toBe(path);
  });

  it('follows a rename of a folder above the lesson', () => {
    const renamed = nodes.map((node) => (node.id === 'storia' ? { ...node, title: 'Storia antica' } : node));
    expect(lessonFolders(renamed, 'rivoluzione')).toBe('Storia antica / Età moderna');
  });

  it('stops on a cycle instead of looping', () => {
    const cyclic = [folder('a', 'A', 'b'), folder('b', 'B', 'a'), lessonNode('l', 'L', 0, 'a')];
    expect(lessonFolders(cyclic, 'l')).toBe('B / A');
  });
});

describe('folder path labels in the move dialog', () => {
  // Each title is 50 characters: every ancestor adds 53 to the running length.
  const title = (letter: string) => letter.repeat(50);
  const chain = ['a', 'b', 'c', 'd', 'e'].map((letter, i, all) => folder(letter, title(letter), i === 0 ? null : all[i - 1]!));

  it.each([
    ['a root folder shows its title alone', 'a', title('a')],
    ['a short chain shows every ancestor', 'c', [title('a'), title('b'), title('c')].join(' / ')],
    // 50 + 53 + 53 = 156 fits; a fourth title would reach 209, so "…" stands for the rest.
    ['a long chain keeps the nearest ancestors and puts "…" first', 'e', ['…', title('c'), title('d'), title('e')].join(' / ')],
  ])('%s', (_name, id, label) => {
    expect(pathLabel(chain, id)).toBe(label);
  });
});

describe('the counts the trash confirmation says', () => {
  it.each([
    [{ folders: 0, lessons: 1 }, [{ key: 'lessons', count: 1 }]],
    [{ folders: 1, lessons: 0 }, [{ key: 'folders', count: 1 }]],
    [{ folders: 2, lessons: 5 }, [{ key: 'folders', count: 2 }, { key: 'lessons', count: 5 }]],
    [{ folders: 0, lessons: 0 }, []],
  ])('%o says %o', (counts, parts) => {
    expect(countParts(counts)).toEqual(parts);
  });
});

describe('where Ctrl+N and Ctrl+Shift+N put the new item', () => {
  const gone = '2025-01-01T00:00:00.000Z';
  const nodes: TreeNode[] = [
    ...TREE,
    { ...folder('vecchia', 'Vecchia'), deletedAt: gone },
    { ...lessonNode('cestinata', 'Cestinata', 0, 'vecchia'), deletedAt: gone },
  ];
  it.each<[string, string | null, string | null]>([
    ['inside a selected folder', 'storia', 'storia'],
    ['inside a selected subfolder', 'moderna', 'moderna'],
    ['beside a selected lesson, in its folder', 'rivoluzione', 'moderna'],
    ['beside a lesson at the root: the root', 'sola', null],
    ['at the root for a lesson whose folder is missing', 'orfana', null],
    ['at the root for a folder in the trash', 'vecchia', null],
    ['at the root for a lesson in the trash', 'cestinata', null],
    ['at the root for an unknown row', 'nessuna', null],
    ['at the root with nothing selected', null, null],
  ])('%s', (_name, selected, parent) => {
    expect(newItemParent(nodes, selected)).toBe(parent);
  });
});
