import { describe, expect, it } from 'vitest';
import { must } from '../testing/results';
import type { Lesson, TreeNode, Workspace } from '../notebook/types';
import { checkWorkspace } from '../notebook/check';
import { LessonNotLoaded } from '../repository/repository';
import { STAMP, lessonNode, makeLesson } from '../testing/notebooks';
import {
  BAD_DESTINATION,
  BAD_NEW_ID,
  BAD_PARENT_FOLDER,
  BAD_POSITION,
  BAD_TITLE,
  INTO_OWN_SUBTREE,
  ITALIAN_TREE_TEXTS,
  ITEM_UNAVAILABLE,
  LESSON_UNAVAILABLE,
  NOT_IN_TRASH,
  checkTitle,
  createItem,
  duplicateLesson,
  ensureNavigation,
  moveDown,
  moveItem,
  moveToTrash,
  moveUp,
  openLesson,
  renameItem,
  restoreItem,
  type TreeEnv,
} from './operations';
import { childrenOf, trashTops } from './views';

/** A clock that moves 0 ms unless told otherwise, and ids n1, n2, … */
function env(at = '2025-05-01T10:00:00.000Z'): TreeEnv & { clock: { time: number } } {
  const clock = { time: Date.parse(at) };
  let counter = 0;
  return { clock, now: () => new Date(clock.time), newId: () => `n${++counter}`, texts: ITALIAN_TREE_TEXTS };
}

function folder(id: string, title: string, order: number, parentId: string | null = null, expanded = false): TreeNode {
  return { ...lessonNode(id, title, order, parentId), kind: 'folder', expanded };
}

/**
 *   A (folder)            l0 "Lezione 0" (active, root)
 *   ├─ B (folder)
 *   │   └─ l2
 *   ├─ l1
 *   └─ l3
 *   l4 (root)
 */
function fixture(): Workspace {
  const nodes: TreeNode[] = [
    lessonNode('l0', 'Lezione 0', 0),
    folder('A', 'Alfa', 1),
    folder('B', 'Beta', 0, 'A'),
    lessonNode('l1', 'Lezione 1', 1, 'A'),
    lessonNode('l2', 'Lezione 2', 0, 'B'),
    lessonNode('l3', 'Lezione 3', 2, 'A'),
    lessonNode('l4', 'Lezione 4', 2),
  ];
  const documents: Record<string, Lesson> = {};
  for (const id of ['l1', 'l2', 'l3', 'l4']) documents[id] = makeLesson(id, `Lezione ${id.slice(1)}`);
  return { ...makeLesson('l0', 'Lezione 0'), version: 1, archiveId: 'archive-test', assets: {}, navigation: { nodes, documents } };
}

const ids = (w: Workspace, parent: string | null) => childrenOf(w.navigation!.nodes, parent).map((node) => node.id);
const node = (w: Workspace, id: string) => w.navigation!.nodes.find((item) => item.id === id)!;
const valid = (w: Workspace) => checkWorkspace(structuredClone(w));

function failure(run: () => unknown): unknown {
  try {
    run();
  } catch (error) {
    return error;
  }
  return 'no failure';
}

describe('tree operations refuse invalid requests and leave the notebook unchanged', () => {
  const e = env();
  const cases: [string, (w: Workspace) => unknown, unknown][] = [
    ['move a folder into itself', (w) => moveItem(w, 'A', 'A', null, e), INTO_OWN_SUBTREE],
    ['move a folder into its own descendant', (w) => moveItem(w, 'A', 'B', null, e), INTO_OWN_SUBTREE],
    ['move under a lesson', (w) => moveItem(w, 'l1', 'l4', null, e), BAD_DESTINATION],
    ['move under a missing folder', (w) => moveItem(w, 'l1', 'nope', null, e), BAD_DESTINATION],
    ['move before a node of another parent', (w) => moveItem(w, 'l1', null, 'l2', e), BAD_POSITION],
    ['move a missing node', (w) => moveItem(w, 'nope', null, null, e), ITEM_UNAVAILABLE],
    ['create under a lesson', (w) => createItem(w, 'folder', 'l1', 'x1', e), BAD_PARENT_FOLDER],
    ['create with a used id', (w) => createItem(w, 'lesson', null, 'B', e), BAD_NEW_ID],
    ['create with an invalid id', (w) => createItem(w, 'lesson', null, '-x', e), BAD_NEW_ID],
    ['rename to blanks', (w) => renameItem(w, 'l1', '   ', e), BAD_TITLE],
    ['rename to 501 characters', (w) => renameItem(w, 'l1', 'x'.repeat(501), e), BAD_TITLE],
    ['rename a missing node', (w) => renameItem(w, 'nope', 'Titolo', e), ITEM_UNAVAILABLE],
    ['a title of blanks', () => checkTitle(' \t '), BAD_TITLE],
    ['open a folder', (w) => openLesson(w, 'A', e), LESSON_UNAVAILABLE],
    ['duplicate a folder', (w) => duplicateLesson(w, 'A', e), LESSON_UNAVAILABLE],
    ['trash a missing node', (w) => moveToTrash(w, 'nope', e), ITEM_UNAVAILABLE],
    ['restore a live node', (w) => restoreItem(w, 'l1', e), NOT_IN_TRASH],
  ];
  it.each(cases)('%s', (_name, run, message) => {
    const w = fixture();
    const before = JSON.stringify(w);
    expect(run(w)).toEqual({ ok: false, error: message });
    expect(JSON.stringify(w)).toBe(before);
  });

  it('accepts a 500-character title, trimmed', () => {
    const w = must(renameItem(fixture(), 'l1', `  ${'é'.repeat(500)}  `, e));
    expect(node(w, 'l1').title).toBe('é'.repeat(500));
    expect(w.navigation!.documents.l1!.title).toBe('é'.repeat(500));
    expect(checkTitle(`  ${'é'.repeat(500)}  `)).toEqual({ ok: true, value: 'é'.repeat(500) });
  });
});

describe('move', () => {
  const e = env();
  it('inserts before a sibling, renumbers the destination and leaves the old siblings as they were', () => {
    const w = must(moveItem(fixture(), 'l1', null, 'l4', e));
    expect(ids(w, null)).toEqual(['l0', 'A', 'l1', 'l4']);
    expect(ids(w, null).map((id) => node(w, id).order)).toEqual([0, 1, 2, 3]);
    // The folder it left keeps its numbering (B 0, l3 2): no renumbering behind the node.
    expect(ids(w, 'A').map((id) => [id, node(w, id).order])).toEqual([
      ['B', 0],
      ['l3', 2],
    ]);
    valid(w);
  });

  it('moves to the end of a folder and opens it', () => {
    const w = must(moveItem(fixture(), 'l4', 'B', null, e));
    expect(ids(w, 'B')).toEqual(['l2', 'l4']);
    expect(node(w, 'B').expanded).toBe(true);
    expect(node(w, 'l4').updatedAt).toBe('2025-05-01T10:00:00.000Z');
    valid(w);
  });

  it('does nothing when a node is asked to go before itself', () => {
    const w = fixture();
    expect(must(moveItem(w, 'l1', 'A', 'l1', e))).toBe(w);
  });

  it.each([
    ['up from the middle', moveUp, 'l1', ['l1', 'B', 'l3']],
    ['up at the top stays', moveUp, 'B', ['B', 'l1', 'l3']],
    ['down from the first', moveDown, 'B', ['l1', 'B', 'l3']],
    ['down from the second-to-last goes to the end', moveDown, 'l1', ['B', 'l3', 'l1']],
    ['down at the bottom stays', moveDown, 'l3', ['B', 'l1', 'l3']],
  ] as const)('%s', (_name, op, id, expected) => {
    expect(ids(must(op(fixture(), id, e)), 'A')).toEqual(expected);
  });
});

describe('create and rename', () => {
  it('creates a folder at the end of a collapsed folder and expands the parent', () => {
    const e = env();
    const w = must(createItem(fixture(), 'folder', 'A', 'C', e));
    expect(ids(w, 'A')).toEqual(['B', 'l1', 'l3', 'C']);
    expect(node(w, 'C')).toMatchObject({ title: 'Nuova cartella', order: 3, expanded: true, deletedAt: null });
    expect(node(w, 'A').expanded).toBe(true);
    valid(w);
  });

  it('gives a new lesson its document with one empty text block', () => {
    const e = env();
    const w = must(createItem(fixture(), 'lesson', null, 'fresh', e));
    expect(node(w, 'fresh').order).toBe(3);
    const doc = w.navigation!.documents.fresh!;
    expect(doc).toMatchObject({ id: 'fresh', title: 'Nuova lezione', bubbles: {}, images: [], showLines: true });
    expect(doc.viewport).toEqual({ x: 0, y: 0, zoom: 1 });
    expect(doc.blocks).toEqual([
      {
        id: 'n1',
        title: 'Appunti della lezione',
        position: { x: 100, y: 130 },
        width: 520,
        content: { type: 'doc', content: [{ type: 'paragraph', content: [] }] },
      },
    ]);
    valid(w);
  });

  it('renames the active lesson everywhere it is named', () => {
    const w = must(renameItem(fixture(), 'l0', 'Nuovo titolo', env()));
    expect(w.title).toBe('Nuovo titolo');
    expect(node(w, 'l0').title).toBe('Nuovo titolo');
    valid(w);
  });

  it('gives a notebook without a tree one root node for its lesson first', () => {
    const bare = { ...makeLesson('solo', 'Sola'), version: 1 } as Workspace;
    const w = ensureNavigation(bare, () => new Date(STAMP));
    expect(w.navigation).toEqual({ nodes: [lessonNode('solo', 'Sola')], documents: {} });
    valid(must(createItem(bare, 'folder', null, 'F', env())));
  });
});

describe('open lesson', () => {
  it('swaps the active lesson with a document and keeps both intact', () => {
    const w0 = fixture();
    const w = must(openLesson(w0, 'l2', env()));
    expect(w.id).toBe('l2');
    expect(w.blocks).toEqual(w0.navigation!.documents.l2!.blocks);
    expect(w.navigation!.documents.l2).toBeUndefined();
    expect(w.navigation!.documents.l0).toMatchObject({ id: 'l0', title: 'Lezione 0', blocks: w0.blocks });
    expect(w.archiveId).toBe('archive-test');
    valid(w);
    expect(must(openLesson(w, 'l2', env()))).toBe(w);
  });

  it('asks for an unloaded lesson of a lazy notebook', () => {
    const w = fixture();
    w.navigation!.lazy = true;
    delete w.navigation!.documents.l2;
    const error = failure(() => openLesson(w, 'l2', env()));
    expect(error).toBeInstanceOf(LessonNotLoaded);
    expect((error as LessonNotLoaded).lessonId).toBe('l2');
  });
});

describe('trash and restore', () => {
  it('keeps order and children: trashing a folder and restoring it gives back the same tree', () => {
    const e = env();
    const w0 = fixture();
    const trashed = must(moveToTrash(w0, 'A', e));
    expect(ids(trashed, null)).toEqual(['l0', 'l4']);
    expect(trashTops(trashed.navigation!.nodes).map((n) => n.id)).toEqual(['A']);
    // Nothing disappears: every node and document is still there.
    expect(trashed.navigation!.nodes).toHaveLength(w0.navigation!.nodes.length);
    expect(Object.keys(trashed.navigation!.documents)).toEqual(Object.keys(w0.navigation!.documents));
    valid(trashed);
    e.clock.time += 5000;
    const restored = must(restoreItem(trashed, 'A', e));
    expect(ids(restored, null)).toEqual(['l0', 'A', 'l4']);
    expect(ids(restored, 'A')).toEqual(['B', 'l1', 'l3']);
    expect(ids(restored, 'B')).toEqual(['l2']);
    const strip = (w: Workspace) => w.navigation!.nodes.map(({ updatedAt: _u, ...rest }) => rest);
    expect(strip(restored)).toEqual(strip(w0));
    valid(restored);
  });

  it('gives two trash operations in the same millisecond different stamps', () => {
    const e = env();
    const w = must(moveToTrash(must(moveToTrash(fixture(), 'l1', e)), 'l3', e));
    expect(node(w, 'l1').deletedAt).toBe('2025-05-01T10:00:00.000Z');
    expect(node(w, 'l3').deletedAt).toBe('2025-05-01T10:00:00.001Z');
  });

  it('leaves a lesson trashed on its own in the trash when its folder comes back, then returns it under the folder', () => {
    const e = env();
    let w = must(moveToTrash(fixture(), 'l2', e));
    w = must(moveToTrash(w, 'B', e));
    expect(trashTops(w.navigation!.nodes).map((n) => n.id).sort()).toEqual(['B', 'l2']);
    w = must(restoreItem(w, 'B', e));
    expect(node(w, 'B').deletedAt).toBeNull();
    expect(node(w, 'l2').deletedAt).not.toBeNull();
    valid(w);
    w = must(restoreItem(w, 'l2', e));
    expect(node(w, 'l2')).toMatchObject({ parentId: 'B', order: 0, deletedAt: null });
    valid(w);
  });

  it('puts a node whose parent is still in the trash at the end of the root', () => {
    const e = env();
    let w = must(moveToTrash(fixture(), 'l2', e));
    w = must(moveToTrash(w, 'A', e));
    w = must(restoreItem(w, 'l2', e));
    expect(node(w, 'l2')).toMatchObject({ parentId: null, order: 3, deletedAt: null });
    expect(ids(w, null)).toEqual(['l0', 'l4', 'l2']);
    valid(w);
  });

  it('switches to the first other live lesson when the active one goes to the trash', () => {
    const w0 = must(openLesson(fixture(), 'l2', env()));
    const w = must(moveToTrash(w0, 'A', env()));
    expect(w.id).toBe('l0');
    expect(node(w, 'l2').deletedAt).not.toBeNull();
    expect(w.navigation!.documents.l2).toBeDefined();
    valid(w);
  });

  it('creates and opens a new root lesson when no live lesson remains', () => {
    const e = env();
    let w = must(moveToTrash(fixture(), 'A', e));
    w = must(moveToTrash(w, 'l4', e));
    w = must(moveToTrash(w, 'l0', e));
    expect(w.id).toBe('n1');
    expect(w.title).toBe('Nuova lezione');
    expect(node(w, 'n1')).toMatchObject({ parentId: null, deletedAt: null, kind: 'lesson' });
    expect(node(w, 'l0').deletedAt).not.toBeNull();
    valid(w);
  });
});

describe('duplicate lesson', () => {
  /** A lesson whose anchors, bubbles and images link to each other. */
  function linked(): Workspace {
    const w = fixture();
    const lesson = w.navigation!.documents.l1!;
    lesson.blocks[0]!.content = {
      type: 'doc',
      content: [{ type: 'paragraph', content: [{ type: 'text', text: 'x' }, { type: 'inlineAnchor', attrs: { id: 'ia1', bubbleId: 'b1' } }] }],
    };
    const bubble = (id: string) => ({
      id,
      title: id,
      position: { x: 0, y: 0 },
      width: 300,
      height: 200,
      open: true,
      content: { type: 'doc', content: [{ type: 'paragraph', content: [] }] },
    });
    lesson.bubbles = { b1: bubble('b1'), b2: bubble('b2') };
    lesson.images = [
      { id: 'img1', assetId: 'a'.repeat(64), position: { x: 0, y: 0 }, width: 200, layer: 0, anchors: [{ id: 'pa1', bubbleId: 'b2', x: 0.5, y: 0.5 }, { id: 'pa2', bubbleId: 'b1', x: 0.1, y: 0.1 }] },
    ];
    w.assets = { ['a'.repeat(64)]: { id: 'a'.repeat(64), mime: 'image/png', width: 10, height: 10, byteLength: 100 } };
    return valid(w);
  }

  it('gives the copy new identities everywhere and keeps every link inside it', () => {
    const w0 = linked();
    const w = must(duplicateLesson(w0, 'l1', env()));
    const copyNode = w.navigation!.nodes.at(-1)!;
    expect(copyNode).toMatchObject({ id: 'n1', title: 'Lezione 1 (copia)', parentId: 'A', order: 3 });
    expect(w.id).toBe('l0');
    const copy = w.navigation!.documents.n1!;
    const source = w0.navigation!.documents.l1!;
    const anchor = copy.blocks[0]!.content.content![0]!.content![1]!.attrs!;
    const image = copy.images![0]!;
    const oldIds = ['l1', source.blocks[0]!.id, 'ia1', 'b1', 'b2', 'img1', 'pa1', 'pa2'];
    const newIds = [copy.id, copy.blocks[0]!.id, anchor.id, ...Object.keys(copy.bubbles), image.id, ...image.anchors.map((a) => a.id)];
    expect(new Set(newIds).size).toBe(oldIds.length);
    for (const id of newIds) expect(oldIds).not.toContain(id);
    // Links follow the copies: the inline anchor and the second image point go to the copy of b1.
    const b1 = Object.values(copy.bubbles).find((b) => b.title === 'b1')!;
    const b2 = Object.values(copy.bubbles).find((b) => b.title === 'b2')!;
    expect(anchor.bubbleId).toBe(b1.id);
    expect(image.anchors.map((a) => a.bubbleId)).toEqual([b2.id, b1.id]);
    for (const [key, bubble] of Object.entries(copy.bubbles)) expect(bubble.id).toBe(key);
    // The source is untouched, and the whole notebook passes the shared-identity check.
    expect(w.navigation!.documents.l1).toEqual(source);
    valid(w);
  });

  it('copies the active lesson too, without opening the copy', () => {
    const w = must(duplicateLesson(fixture(), 'l0', env()));
    expect(w.id).toBe('l0');
    expect(w.navigation!.documents.n1!.title).toBe('Lezione 0 (copia)');
    expect(ids(w, null)).toEqual(['l0', 'A', 'l4', 'n1']);
    valid(w);
  });
});
