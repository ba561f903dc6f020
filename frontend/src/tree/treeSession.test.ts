// Tree operations through the session over a lazy archive notebook: lessons that are not in
// memory are fetched when an operation needs them, and what is saved is what the archive needs.
import { describe, expect, it } from 'vitest';
import { must } from '../testing/results';
import { NotebookSession, type Timers } from '../shell/session';
import { FakeHost } from '../testing/fakeHost';
import { lessonNode, makeLesson, notebook } from '../testing/notebooks';
import { starterNotebook } from '../notebook/starter';
import type { Lesson, TreeNode, Workspace } from '../notebook/types';
import { ITALIAN_TREE_TEXTS, createItem, duplicateLesson, moveToTrash, openLesson, renameItem, type TreeEnv } from './operations';

const stillTimers: Timers = { set: () => 0, clear: () => undefined };

function env(): TreeEnv {
  let n = 0;
  return { now: () => new Date('2025-03-01T12:00:00.000Z'), newId: () => `new${++n}`, texts: ITALIAN_TREE_TEXTS };
}

/** A lazy archive notebook: l0 active at the root, folder F holding l1 and l2 (not loaded). */
async function setup() {
  const stored = new Map<string, Lesson>([
    ['l1', makeLesson('l1', 'Lezione 1', 'uno')],
    ['l2', makeLesson('l2', 'Lezione 2', 'due')],
  ]);
  const workspace = notebook(1, true);
  const folder: TreeNode = { ...lessonNode('F', 'Cartella', 1), kind: 'folder', expanded: true };
  workspace.navigation!.nodes.push(folder, lessonNode('l1', 'Lezione 1', 0, 'F'), lessonNode('l2', 'Lezione 2', 1, 'F'));
  const host = new FakeHost();
  host.on('load_workspace', () => ({ raw: JSON.stringify(workspace), session: 's1', info: { kind: 'sqlite' } }));
  host.on('load_lesson', (args) => stored.get(args.id as string));
  const session = new NotebookSession({ host, starter: () => starterNotebook((k) => k), timers: stillTimers });
  await session.load();
  return { host, session };
}

function patches(host: FakeHost) {
  return host.called('save_patch').map((call) => JSON.parse(call.args.raw as string) as { metadata: { navigation: { nodes: TreeNode[] } } | null; documents: Lesson[] });
}

describe('tree operations through the session', () => {
  it('creates, names and opens a lesson in one saved patch with its document and the tree', async () => {
    const { host, session } = await setup();
    const e = env();
    await session.run((w) => must(openLesson(must(renameItem(must(createItem(w, 'lesson', 'F', 'fresh', e)), 'fresh', 'Nuova', e)), 'fresh', e)), { persist: true });
    expect(session.current()!.id).toBe('fresh');
    const [patch] = patches(host);
    expect(patch!.metadata!.navigation.nodes.find((node) => node.id === 'fresh')).toMatchObject({ parentId: 'F', title: 'Nuova', order: 2 });
    expect(patch!.documents.map((doc) => [doc.id, doc.title])).toContainEqual(['fresh', 'Nuova']);
    expect(host.called('load_lesson')).toHaveLength(0);
  });

  it('fetches an unloaded lesson before renaming it, so its stored title follows the node', async () => {
    const { host, session } = await setup();
    await session.run((w) => must(renameItem(w, 'l2', 'Seconda', env())), { persist: true });
    expect(host.called('load_lesson').map((call) => call.args.id)).toEqual(['l2']);
    const [patch] = patches(host);
    expect(patch!.documents).toEqual([expect.objectContaining({ id: 'l2', title: 'Seconda' })]);
    expect(patch!.metadata!.navigation.nodes.find((node) => node.id === 'l2')!.title).toBe('Seconda');
  });

  it('opens the first other lesson (fetched) when the active one goes to the trash', async () => {
    const { host, session } = await setup();
    await session.run((w: Workspace) => must(moveToTrash(w, 'l0', env())), { persist: false });
    expect(session.current()!.id).toBe('l1');
    expect(session.current()!.blocks[0]!.content.content![0]!.content![0]!.text).toBe('uno');
    expect(host.called('load_lesson').map((call) => call.args.id)).toEqual(['l1']);
    expect(session.current()!.navigation!.nodes.find((node) => node.id === 'l0')!.deletedAt).not.toBeNull();
  });

  it('duplicates an unloaded lesson with all its content', async () => {
    const { session } = await setup();
    const result = await session.run((w) => must(duplicateLesson(w, 'l2', env())), { persist: false });
    const copy = result.navigation!.documents.new1!;
    expect(copy.title).toBe('Lezione 2 (copia)');
    expect(copy.blocks[0]!.content.content![0]!.content![0]!.text).toBe('due');
    expect(copy.blocks[0]!.id).not.toBe('l2-block');
  });
});
