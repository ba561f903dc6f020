// The check every notebook passes before the editor accepts or sends it: repairs that never lose
// content (missing bubbles, a missing archive identity), the size limits of the command channel,
// then the document rules shared with the native side.
import type { AssetMeta, Lesson, TreeNode, Workspace } from './types';
import { repairWorkspace, restoreLessonBubbles, type BubbleTexts, ITALIAN_BUBBLE_TEXTS } from './bubbles';
import { readJson, utf8Length } from './json';
import { INVALID_PREFIX, validateDocument, validateTree } from './validate';

export const MAX_OPERATION_BYTES = 32_000_000;
export const MAX_LESSON_BYTES = 10_000_000;
export const MAX_METADATA_BYTES = 8_000_000;
export const MAX_NODES = 25_000;
export const MAX_PATCH_DOCUMENTS = 4;

function refuse(detail: string): never {
  throw INVALID_PREFIX + detail;
}

export function isLazy(workspace: Workspace): boolean {
  return workspace.navigation?.lazy === true;
}

/** The active lesson as a standalone lesson document (what a patch carries for it). */
export function activeLesson(workspace: Workspace): Lesson {
  const { navigation: _navigation, archiveId: _archiveId, assets: _assets, ...lesson } = workspace;
  return { ...lesson, version: 1 };
}

/** A loaded lesson as it travels in a patch: the notebook-wide members belong to the metadata. */
export function lessonDocument(lesson: Lesson): Lesson {
  const { navigation: _navigation, archiveId: _archiveId, assets: _assets, ...rest } =
    lesson as Lesson & { navigation?: unknown };
  return { ...rest, version: 1 };
}

const NODE_FIELDS = ['id', 'parentId', 'kind', 'title', 'order', 'createdAt', 'updatedAt', 'expanded', 'deletedAt'] as const;

export function canonicalNode(node: TreeNode): TreeNode {
  const out: Record<string, unknown> = {};
  for (const field of NODE_FIELDS) out[field] = node[field];
  return out as unknown as TreeNode;
}

export interface Metadata {
  format: 2;
  archiveId: string | undefined;
  id: string;
  assets: Record<string, AssetMeta>;
  navigation: { nodes: TreeNode[]; documents: Record<string, never> };
}

/** The stored metadata of an incremental archive, built from the notebook in memory. */
export function metadataOf(workspace: Workspace): Metadata {
  return {
    format: 2,
    archiveId: workspace.archiveId,
    id: workspace.id,
    assets: workspace.assets ?? {},
    navigation: { nodes: (workspace.navigation?.nodes ?? []).map(canonicalNode), documents: {} },
  };
}

/** Checks one lesson on its own, with the notebook's identity and image catalog. */
export function checkLesson(
  lesson: Lesson,
  archiveId: string | undefined,
  assets: Record<string, AssetMeta> | undefined,
  texts: BubbleTexts = ITALIAN_BUBBLE_TEXTS,
): Lesson {
  const repaired = restoreLessonBubbles(lesson, texts);
  const standalone: Record<string, unknown> = { ...lessonDocument(repaired) };
  if (archiveId !== undefined) standalone.archiveId = archiveId;
  if (assets !== undefined) standalone.assets = assets;
  const problem = validateDocument(JSON.stringify(standalone));
  if (problem !== null) throw problem;
  return repaired;
}

/** Repairs and checks a notebook; throws the message to show when it cannot be accepted or sent. */
export function checkWorkspace(value: Workspace, texts: BubbleTexts = ITALIAN_BUBBLE_TEXTS): Workspace {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) refuse('versione o identità');
  const workspace = repairWorkspace(value, texts);
  const text = JSON.stringify(workspace);
  const bytes = utf8Length(text);
  if (bytes >= MAX_OPERATION_BYTES) refuse('dimensione massima operazione 32 MB');
  if (!isLazy(workspace)) {
    if (bytes >= MAX_LESSON_BYTES) refuse('dimensione massima 10 MB');
    const problem = validateDocument(text);
    if (problem !== null) throw problem;
    return workspace;
  }

  const navigation = workspace.navigation!;
  const { navigation: _navigation, ...lesson } = workspace;
  const lessonText = JSON.stringify(lesson);
  if (utf8Length(lessonText) >= MAX_LESSON_BYTES) refuse('dimensione massima singola lezione 10 MB');
  const nodes = Array.isArray(navigation.nodes) ? navigation.nodes : [];
  if (nodes.length > MAX_NODES || utf8Length(JSON.stringify({ nodes, assets: workspace.assets })) >= MAX_METADATA_BYTES) {
    refuse('limite metadati 8 MB / 25000 voci');
  }
  const documents = navigation.documents && typeof navigation.documents === 'object' ? navigation.documents : {};
  if (Object.keys(documents).length > MAX_PATCH_DOCUMENTS) refuse('massimo 4 lezioni modificate per operazione');

  const problem = validateDocument(lessonText) ?? validateTree(readJson(text));
  if (problem !== null) throw problem;
  for (const document of Object.values(documents)) checkLesson(document, workspace.archiveId, workspace.assets, texts);
  return workspace;
}
