// The notebook tree as pure operations: each takes a notebook and returns the next one, or the
// refusal to show, and leaves its input untouched. A lesson of a lazy notebook that is not in
// memory raises `LessonNotLoaded`, so the session can fetch it and run the operation again.
// Nodes never disappear: removal is the trash, and restoring brings a trashed group back whole.
import type { Block, Bubble, Lesson, Navigation, RichNode, TreeNode, Workspace } from '../notebook/types';
import { deepCopy } from '../notebook/types';
import { isLazy, lessonDocument } from '../notebook/check';
import { isIdentifier } from '../notebook/validate';
import { LessonNotLoaded } from '../repository/repository';
import { childrenOf, nodeMap, subtreeIds } from './views';
import { ok, refused, type Result } from '../notebook/result';

export const LESSON_UNAVAILABLE = 'Lezione non disponibile.';
export const BAD_PARENT_FOLDER = 'Cartella di destinazione non valida.';
export const BAD_NEW_ID = 'Identità della nuova voce non valida o già presente.';
export const BAD_TITLE = 'Inserisci un titolo da 1 a 500 caratteri.';
export const ITEM_UNAVAILABLE = 'Voce non disponibile.';
export const BAD_DESTINATION = 'Destinazione non valida.';
export const INTO_OWN_SUBTREE = 'Una cartella non può essere spostata in sé stessa o in un discendente.';
export const BAD_POSITION = 'Posizione di inserimento non valida.';
export const NOT_IN_TRASH = 'Voce non presente nel cestino.';

export const MAX_TITLE = 500;

/** The title a folder or lesson may take: trimmed, 1 to 500 characters. */
export function checkTitle(title: string): Result<string> {
  const trimmed = title.trim();
  const length = Array.from(trimmed).length;
  return length < 1 || length > MAX_TITLE ? refused(BAD_TITLE) : ok(trimmed);
}

/** The texts a new item is given, in the interface language (Italian by default). */
export interface TreeTexts {
  newFolder: string;
  newLesson: string;
  notes: string;
  copyOf(title: string): string;
}

export const ITALIAN_TREE_TEXTS: TreeTexts = {
  newFolder: 'Nuova cartella',
  newLesson: 'Nuova lezione',
  notes: 'Appunti della lezione',
  copyOf: (title) => `${title} (copia)`,
};

/** Time and fresh identities: injected so tests can pin them. */
export interface TreeEnv {
  now: () => Date;
  newId: () => string;
  texts: TreeTexts;
}

function nowText(env: Pick<TreeEnv, 'now'>): string {
  return env.now().toISOString();
}

/** The tree node of a notebook's one lesson, at the root, as a notebook without a tree shows it. */
export function rootLessonNode(workspace: Pick<Workspace, 'id' | 'title'>, stamp: string): TreeNode {
  return {
    id: workspace.id,
    kind: 'lesson',
    title: workspace.title,
    parentId: null,
    order: 0,
    expanded: false,
    createdAt: stamp,
    updatedAt: stamp,
    deletedAt: null,
  };
}

/** The notebook with a tree: one root lesson node for the active lesson when it had none. */
export function ensureNavigation(workspace: Workspace, now: () => Date = () => new Date()): Workspace {
  if (workspace.navigation) return workspace;
  const root = rootLessonNode(workspace, now().toISOString());
  return { ...workspace, navigation: { nodes: [root], documents: {} } };
}

function withNavigation(workspace: Workspace, navigation: Navigation): Workspace {
  return { ...workspace, navigation };
}

function replaceNodes(nodes: readonly TreeNode[], changed: ReadonlyMap<string, TreeNode>): TreeNode[] {
  return nodes.map((node) => changed.get(node.id) ?? node);
}

function liveNode(navigation: Navigation, id: string): TreeNode | undefined {
  const node = navigation.nodes.find((item) => item.id === id);
  return node && node.deletedAt === null ? node : undefined;
}

function nextOrder(nodes: readonly TreeNode[], parentId: string | null): number {
  const siblings = childrenOf(nodes, parentId);
  const last = siblings[siblings.length - 1];
  return last ? last.order + 1 : 0;
}

/** The document of a lesson, active or not; unloaded lessons of lazy notebooks must be fetched. */
export function lessonOf(workspace: Workspace, lessonId: string): Result<Lesson> {
  if (lessonId === workspace.id) return ok(activeLessonFields(workspace));
  const document = workspace.navigation?.documents[lessonId];
  if (document) return ok(document);
  if (isLazy(workspace)) throw new LessonNotLoaded(lessonId);
  return refused(LESSON_UNAVAILABLE);
}

function activeLessonFields(workspace: Workspace): Lesson {
  return lessonDocument(workspace);
}

/** Makes a lesson the active one; the previous active lesson goes into `documents`. */
export function openLesson(workspace: Workspace, lessonId: string, env: Pick<TreeEnv, 'now'>): Result<Workspace> {
  const current = ensureNavigation(workspace, env.now);
  if (lessonId === current.id) return ok(current);
  const navigation = current.navigation!;
  const node = liveNode(navigation, lessonId);
  if (!node || node.kind !== 'lesson') return refused(LESSON_UNAVAILABLE);
  const found = lessonOf(current, lessonId);
  if (!found.ok) return found;
  const target = found.value;
  const documents = { ...navigation.documents, [current.id]: activeLessonFields(current) };
  delete documents[lessonId];
  const next: Workspace = {
    ...lessonDocument(target),
    version: 1,
    title: node.title,
    navigation: { ...navigation, documents },
  } as Workspace;
  if (current.archiveId !== undefined) next.archiveId = current.archiveId;
  if (current.assets !== undefined) next.assets = current.assets;
  return ok(next);
}

function emptyLesson(id: string, title: string, env: TreeEnv): Lesson {
  return {
    version: 1,
    id,
    title,
    blocks: [
      {
        id: env.newId(),
        title: env.texts.notes,
        position: { x: 100, y: 130 },
        width: 520,
        content: { type: 'doc', content: [{ type: 'paragraph', content: [] }] },
      },
    ],
    bubbles: {},
    images: [],
    viewport: { x: 0, y: 0, zoom: 1 },
    showLines: true,
  };
}

/** Creates a folder or a lesson at the end of a folder (or of the root). Saved at once. */
export function createItem(
  workspace: Workspace,
  kind: 'folder' | 'lesson',
  parentId: string | null,
  id: string,
  env: TreeEnv,
): Result<Workspace> {
  const current = ensureNavigation(workspace, env.now);
  const navigation = current.navigation!;
  if (parentId !== null) {
    const parent = liveNode(navigation, parentId);
    if (!parent || parent.kind !== 'folder') return refused(BAD_PARENT_FOLDER);
  }
  if (!isIdentifier(id) || navigation.nodes.some((node) => node.id === id)) return refused(BAD_NEW_ID);
  const stamp = nowText(env);
  const title = kind === 'folder' ? env.texts.newFolder : env.texts.newLesson;
  const node: TreeNode = {
    id,
    kind,
    title,
    parentId,
    order: nextOrder(navigation.nodes, parentId),
    expanded: true,
    createdAt: stamp,
    updatedAt: stamp,
    deletedAt: null,
  };
  const nodes = [
    ...navigation.nodes.map((item) => (item.id === parentId ? { ...item, expanded: true } : item)),
    node,
  ];
  const documents = kind === 'lesson' ? { ...navigation.documents, [id]: emptyLesson(id, title, env) } : navigation.documents;
  return ok(withNavigation(current, { ...navigation, nodes, documents }));
}

/** Renames a folder or lesson; a lesson's document (and the active lesson) take the title too. */
export function renameItem(workspace: Workspace, id: string, title: string, env: Pick<TreeEnv, 'now'>): Result<Workspace> {
  const checked = checkTitle(title);
  if (!checked.ok) return checked;
  const trimmed = checked.value;
  const current = ensureNavigation(workspace, env.now);
  const navigation = current.navigation!;
  const node = liveNode(navigation, id);
  if (!node) return refused(ITEM_UNAVAILABLE);
  // A stored lesson must keep the title of its node: an unloaded one is fetched first.
  let document: Lesson | undefined;
  if (node.kind === 'lesson' && id !== current.id) {
    const found = lessonOf(current, id);
    if (!found.ok) return found;
    document = found.value;
  }
  const renamed = { ...node, title: trimmed, updatedAt: nowText(env) };
  const next = withNavigation(current, {
    ...navigation,
    nodes: replaceNodes(navigation.nodes, new Map([[id, renamed]])),
    documents: document ? { ...navigation.documents, [id]: { ...document, title: trimmed } } : navigation.documents,
  });
  return ok(id === current.id ? { ...next, title: trimmed } : next);
}

/**
 * Moves a node under a folder (or the root), before a sibling or to the end. The destination's
 * children are renumbered 0, 1, 2, …; the siblings the node leaves keep their numbers.
 */
export function moveItem(
  workspace: Workspace,
  id: string,
  parentId: string | null,
  beforeId: string | null,
  env: Pick<TreeEnv, 'now'>,
): Result<Workspace> {
  const current = ensureNavigation(workspace, env.now);
  const navigation = current.navigation!;
  const node = liveNode(navigation, id);
  if (!node) return refused(ITEM_UNAVAILABLE);
  if (parentId !== null) {
    const parent = liveNode(navigation, parentId);
    if (!parent || parent.kind !== 'folder') return refused(BAD_DESTINATION);
    if (subtreeIds(navigation.nodes, id).has(parentId)) return refused(INTO_OWN_SUBTREE);
  }
  if (beforeId === id) return ok(current);
  const siblings = childrenOf(navigation.nodes, parentId).filter((item) => item.id !== id);
  let index = siblings.length;
  if (beforeId !== null) {
    index = siblings.findIndex((item) => item.id === beforeId);
    if (index < 0) return refused(BAD_POSITION);
  }
  const stamp = nowText(env);
  const moved: TreeNode = { ...node, parentId, updatedAt: stamp };
  siblings.splice(index, 0, moved);
  const changed = new Map<string, TreeNode>();
  siblings.forEach((item, order) => changed.set(item.id, item.order === order && item !== moved ? item : { ...item, order }));
  if (parentId !== null) {
    const parent = changed.get(parentId) ?? navigation.nodes.find((item) => item.id === parentId)!;
    changed.set(parentId, { ...parent, expanded: true });
  }
  return ok(withNavigation(current, { ...navigation, nodes: replaceNodes(navigation.nodes, changed) }));
}

/** Moves a node before its previous sibling; nothing at the top. */
export function moveUp(workspace: Workspace, id: string, env: Pick<TreeEnv, 'now'>): Result<Workspace> {
  const current = ensureNavigation(workspace, env.now);
  const node = liveNode(current.navigation!, id);
  if (!node) return refused(ITEM_UNAVAILABLE);
  const siblings = childrenOf(current.navigation!.nodes, node.parentId);
  const index = siblings.findIndex((item) => item.id === id);
  if (index <= 0) return ok(current);
  return moveItem(current, id, node.parentId, siblings[index - 1]!.id, env);
}

/** Moves a node below its next sibling (before the one two places down, or to the end). */
export function moveDown(workspace: Workspace, id: string, env: Pick<TreeEnv, 'now'>): Result<Workspace> {
  const current = ensureNavigation(workspace, env.now);
  const node = liveNode(current.navigation!, id);
  if (!node) return refused(ITEM_UNAVAILABLE);
  const siblings = childrenOf(current.navigation!.nodes, node.parentId);
  const index = siblings.findIndex((item) => item.id === id);
  if (index < 0 || index >= siblings.length - 1) return ok(current);
  return moveItem(current, id, node.parentId, siblings[index + 2]?.id ?? null, env);
}

function latestTrashStamp(nodes: readonly TreeNode[]): number {
  let latest = Number.NEGATIVE_INFINITY;
  for (const node of nodes) {
    if (node.deletedAt === null) continue;
    const time = Date.parse(node.deletedAt);
    if (Number.isFinite(time) && time > latest) latest = time;
  }
  return latest;
}

/**
 * Puts a node and its live descendants into the trash under one stamp of their own. When the
 * active lesson goes with them, the first other live lesson opens first (or a new root lesson).
 */
export function moveToTrash(workspace: Workspace, id: string, env: TreeEnv): Result<Workspace> {
  let current = ensureNavigation(workspace, env.now);
  const node = liveNode(current.navigation!, id);
  if (!node) return refused(ITEM_UNAVAILABLE);
  const subtree = subtreeIds(current.navigation!.nodes, id);
  if (subtree.has(current.id)) {
    const refuge = current.navigation!.nodes.find(
      (item) => item.kind === 'lesson' && item.deletedAt === null && !subtree.has(item.id),
    );
    let opened: Result<Workspace>;
    if (refuge) {
      opened = openLesson(current, refuge.id, env);
    } else {
      const fresh = env.newId();
      const created = createItem(current, 'lesson', null, fresh, env);
      opened = created.ok ? openLesson(created.value, fresh, env) : created;
    }
    if (!opened.ok) return opened;
    current = opened.value;
  }
  const navigation = current.navigation!;
  const stamp = new Date(Math.max(env.now().getTime(), latestTrashStamp(navigation.nodes) + 1)).toISOString();
  const nodes = navigation.nodes.map((item) =>
    subtree.has(item.id) && item.deletedAt === null ? { ...item, deletedAt: stamp, updatedAt: stamp } : item,
  );
  return ok(withNavigation(current, { ...navigation, nodes }));
}

/**
 * Brings back the group a node was trashed with (the nodes of its subtree that carry its stamp).
 * The node itself returns to the end of the root when its parent is still in the trash.
 */
export function restoreItem(workspace: Workspace, id: string, env: Pick<TreeEnv, 'now'>): Result<Workspace> {
  const current = ensureNavigation(workspace, env.now);
  const navigation = current.navigation!;
  const node = navigation.nodes.find((item) => item.id === id);
  if (!node || node.deletedAt === null) return refused(NOT_IN_TRASH);
  const stamp = node.deletedAt;
  const subtree = subtreeIds(navigation.nodes, id);
  const byId = nodeMap(navigation.nodes);
  const parent = node.parentId === null ? undefined : byId.get(node.parentId);
  const orphan = node.parentId !== null && (!parent || parent.deletedAt !== null);
  const top = orphan ? Math.max(-1, ...navigation.nodes.map((item) => item.order)) + 1 : node.order;
  const restoredAt = nowText(env);
  const nodes = navigation.nodes.map((item) => {
    if (!subtree.has(item.id) || item.deletedAt !== stamp) return item;
    const restored = { ...item, deletedAt: null, updatedAt: restoredAt };
    return item.id === id && orphan ? { ...restored, parentId: null, order: top } : restored;
  });
  return ok(withNavigation(current, { ...navigation, nodes }));
}

/** Every identity inside a lesson copy is new; one old id always maps to the same new id. */
function remapLesson(lesson: Lesson, newLessonId: string, newId: () => string): Lesson {
  const map = new Map<string, string>([[lesson.id, newLessonId]]);
  const fresh = (old: string): string => {
    let mapped = map.get(old);
    if (mapped === undefined) {
      mapped = newId();
      map.set(old, mapped);
    }
    return mapped;
  };
  const remapRich = (node: RichNode): RichNode => {
    let next: RichNode = node;
    if (node.type === 'inlineAnchor' && node.attrs) {
      const attrs = { ...node.attrs };
      if (typeof attrs.id === 'string') attrs.id = fresh(attrs.id);
      if (typeof attrs.bubbleId === 'string') attrs.bubbleId = fresh(attrs.bubbleId);
      next = { ...next, attrs };
    }
    if (node.content) next = { ...next, content: node.content.map(remapRich) };
    return next;
  };
  const copy = deepCopy(lesson);
  const blocks: Block[] = copy.blocks.map((block) => ({ ...block, id: fresh(block.id), content: remapRich(block.content) }));
  const bubbles: Record<string, Bubble> = {};
  for (const [key, bubble] of Object.entries(copy.bubbles)) {
    const id = fresh(key);
    bubbles[id] = { ...bubble, id, content: remapRich(bubble.content) };
  }
  const result: Lesson = { ...copy, id: newLessonId, blocks, bubbles };
  if (copy.images) {
    result.images = copy.images.map((image) => ({
      ...image,
      id: fresh(image.id),
      anchors: image.anchors.map((anchor) => ({ ...anchor, id: fresh(anchor.id), bubbleId: fresh(anchor.bubbleId) })),
    }));
  }
  return result;
}

/** Copies a lesson with new identities everywhere; the copy goes after its siblings, not opened. */
export function duplicateLesson(workspace: Workspace, lessonId: string, env: TreeEnv): Result<Workspace> {
  const current = ensureNavigation(workspace, env.now);
  const navigation = current.navigation!;
  const node = liveNode(navigation, lessonId);
  if (!node || node.kind !== 'lesson') return refused(LESSON_UNAVAILABLE);
  const found = lessonOf(current, lessonId);
  if (!found.ok) return found;
  const source = found.value;
  const id = env.newId();
  const title = env.texts.copyOf(node.title);
  const copy = { ...lessonDocument(remapLesson(source, id, env.newId)), title };
  const stamp = nowText(env);
  const copyNode: TreeNode = {
    ...node,
    id,
    title,
    order: nextOrder(navigation.nodes, node.parentId),
    createdAt: stamp,
    updatedAt: stamp,
  };
  return ok(
    withNavigation(current, {
      ...navigation,
      nodes: [...navigation.nodes, copyNode],
      documents: { ...navigation.documents, [id]: copy },
    }),
  );
}

/** Opens, closes or toggles a folder. */
export function setExpanded(workspace: Workspace, id: string, value: boolean | undefined, env: Pick<TreeEnv, 'now'>): Workspace {
  const current = ensureNavigation(workspace, env.now);
  const navigation = current.navigation!;
  const node = navigation.nodes.find((item) => item.id === id);
  if (!node || node.kind !== 'folder') return current;
  const expanded = value ?? !node.expanded;
  if (expanded === node.expanded) return current;
  return withNavigation(current, {
    ...navigation,
    nodes: replaceNodes(navigation.nodes, new Map([[id, { ...node, expanded }]])),
  });
}

/** Opens every folder above a node (and the node itself when it is a folder). */
export function expandAncestors(workspace: Workspace, id: string, includeSelf: boolean): Workspace {
  const navigation = workspace.navigation;
  if (!navigation) return workspace;
  const byId = nodeMap(navigation.nodes);
  const changed = new Map<string, TreeNode>();
  let cursor = byId.get(id);
  if (cursor && !includeSelf) cursor = cursor.parentId === null ? undefined : byId.get(cursor.parentId);
  const seen = new Set<string>();
  while (cursor && !seen.has(cursor.id)) {
    seen.add(cursor.id);
    if (cursor.kind === 'folder' && !cursor.expanded) changed.set(cursor.id, { ...cursor, expanded: true });
    cursor = cursor.parentId === null ? undefined : byId.get(cursor.parentId);
  }
  if (changed.size === 0) return workspace;
  return withNavigation(workspace, { ...navigation, nodes: replaceNodes(navigation.nodes, changed) });
}
