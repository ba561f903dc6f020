// The door every change passes before it enters the notebook in memory: the lesson must still
// pass the document rules the native side applies when it saves, or the change is refused with
// words that name the real cause. Editing alone can cross only a few of those rules (size,
// nesting, number of nodes, blocks and images); they are measured on every change, the rest by
// the shared document check.
//
// Cost: notebook changes are immutable, so every rich-text tree that did not change is the same
// object as before. Facts about a tree (its JSON size, depth and node count) and the fact that it
// passed the document check are kept per object, so one keystroke measures only the tree it
// changed, and the full check runs with the unchanged trees replaced by a stub.
import type { Lesson, RichNode, Workspace } from './types';
import { activeLesson, isLazy, lessonDocument } from './check';
import { utf8Length } from './json';
import { validateDocument } from './validate';

/** A node at this depth (the document itself is at depth 0) is refused. */
export const MAX_DEPTH = 40;
/** Nodes of one rich-text tree. */
export const MAX_TREE_NODES = 49_999;
/** Bytes of a lesson's JSON (of the whole notebook when it is saved whole). */
export const MAX_LESSON_BYTES = 10_000_000;
export const MAX_BLOCKS = 100;
export const MAX_IMAGES = 100;
/** Trees larger than this are checked without their text at each change: the save checks it. */
const FULL_CHECK_TREE_BYTES = 512_000;

export const LESSON_TOO_LARGE = 'Questa lezione supererebbe 10 MB: dividi il testo in più lezioni.';
export const TEXT_TOO_DEEP =
  'Questo testo ha troppi livelli annidati (elenchi o citazioni uno dentro l’altro): riducili e riprova.';
export const TEXT_TOO_MANY_NODES =
  'Questo testo ha troppi elementi (paragrafi, voci, formattazioni): al massimo 49.999 per blocco o bollicina.';
export const BLOCKS_LIMIT = 'Una lezione ha da 1 a 100 blocchi di testo.';
export const IMAGES_LIMIT = 'Una lezione ha al massimo 100 immagini.';
export const RULES_REFUSED = 'Questa modifica renderebbe la lezione impossibile da salvare ({{v0}}).';

interface TreeFacts {
  bytes: number;
  /** Depth of the deepest node, the tree's own document at 0. */
  depth: number;
  /** The largest node count of this tree or of an anchor snapshot inside it. */
  nodes: number;
  /** The deepest depth found in an anchor snapshot (its own tree, counted from its own 0). */
  snapshotDepth: number;
}

const facts = new WeakMap<object, TreeFacts>();
const checked = new WeakSet<object>();
const STUB: RichNode = { type: 'doc', content: [{ type: 'paragraph' }] };

function measure(root: RichNode): TreeFacts {
  let depth = 0;
  let nodes = 0;
  let snapshotNodes = 0;
  let snapshotDepth = 0;
  const walk = (node: RichNode, level: number): void => {
    nodes += 1;
    if (level > depth) depth = level;
    const snapshot = (node.attrs as { snapshot?: { content?: unknown } } | undefined)?.snapshot?.content;
    if (snapshot && typeof snapshot === 'object') {
      const inner = treeFacts(snapshot as RichNode);
      snapshotNodes = Math.max(snapshotNodes, inner.nodes);
      snapshotDepth = Math.max(snapshotDepth, inner.depth, inner.snapshotDepth);
    }
    if (Array.isArray(node.content)) for (const child of node.content) walk(child, level + 1);
  };
  walk(root, 0);
  return { bytes: utf8Length(JSON.stringify(root)), depth, nodes: Math.max(nodes, snapshotNodes), snapshotDepth };
}

/** Size, depth and node count of one rich-text tree (cached per object). */
export function treeFacts(tree: RichNode): TreeFacts {
  let known = facts.get(tree);
  if (!known) {
    known = measure(tree);
    facts.set(tree, known);
  }
  return known;
}

function trees(lesson: Lesson): RichNode[] {
  const all: RichNode[] = [];
  for (const block of lesson.blocks ?? []) if (block?.content && typeof block.content === 'object') all.push(block.content);
  for (const bubble of Object.values(lesson.bubbles ?? {})) {
    if (bubble?.content && typeof bubble.content === 'object') all.push(bubble.content);
  }
  return all;
}

function isTree(value: unknown): value is RichNode {
  return value !== null && typeof value === 'object' && (value as RichNode).type === 'doc';
}

/** `node` with every text cut to one letter: its structure, marks and links as they are. */
function textless(node: RichNode): RichNode {
  const copy: RichNode = { ...node };
  if (typeof node.text === 'string' && node.text !== '') copy.text = 'x';
  if (Array.isArray(node.content)) copy.content = node.content.map(textless);
  return copy;
}

/**
 * The JSON text of `value` with every rich-text tree already checked replaced by a stub and
 * every large one (`large`) by its structure without its text, and the exact size the full text
 * would have. The bytes of a large tree are in its text; its nodes, marks and links, which the
 * rules are about, are bounded by the node limit, so they are checked at every change.
 */
function skeleton(
  value: object,
  known: (tree: RichNode) => boolean,
  large: (tree: RichNode) => boolean,
): { text: string; bytes: number } {
  let extra = 0;
  const text = JSON.stringify(value, function (this: unknown, key: string, member: unknown) {
    if (key !== 'content' || !isTree(member) || isTree(this)) return member;
    const size = treeFacts(member).bytes;
    const replacement = known(member) ? STUB : large(member) ? textless(member) : null;
    if (replacement === null) return member;
    extra += size - utf8Length(JSON.stringify(replacement));
    return replacement;
  });
  return { text, bytes: utf8Length(text) + extra };
}

/** What the native side checks for this notebook: the whole of it, or the active lesson alone. */
function checkedValue(workspace: Workspace): object {
  if (!isLazy(workspace)) return workspace;
  const standalone: Record<string, unknown> = { ...lessonDocument(activeLesson(workspace)) };
  if (workspace.archiveId !== undefined) standalone.archiveId = workspace.archiveId;
  if (workspace.assets !== undefined) standalone.assets = workspace.assets;
  return standalone;
}

/** Why `lesson`'s own limits refuse it, or null. */
export function lessonLimits(lesson: Lesson): string | null {
  const blocks = Array.isArray(lesson.blocks) ? lesson.blocks.length : 0;
  if (blocks < 1 || blocks > MAX_BLOCKS) return BLOCKS_LIMIT;
  if ((lesson.images?.length ?? 0) > MAX_IMAGES) return IMAGES_LIMIT;
  for (const tree of trees(lesson)) {
    const known = treeFacts(tree);
    if (known.depth >= MAX_DEPTH || known.snapshotDepth >= MAX_DEPTH) return TEXT_TOO_DEEP;
    if (known.nodes > MAX_TREE_NODES) return TEXT_TOO_MANY_NODES;
  }
  return null;
}

/**
 * Why the notebook, with its active lesson as it would be after a change, cannot enter the
 * notebook in memory; null when it can. Every lesson a lazy notebook keeps changed beside the
 * active one was admitted by its own change.
 */
export function admissionRefusal(workspace: Workspace): string | null {
  const limits = lessonLimits(workspace);
  if (limits !== null) return limits;
  const value = checkedValue(workspace);
  const lessons = isLazy(workspace) ? [workspace] : [workspace, ...Object.values(workspace.navigation?.documents ?? {})];
  for (const lesson of lessons.slice(1)) {
    const problem = lessonLimits(lesson);
    if (problem !== null) return problem;
  }
  const stubbed = skeleton(
    value,
    (tree) => checked.has(tree),
    (tree) => treeFacts(tree).bytes > FULL_CHECK_TREE_BYTES,
  );
  if (stubbed.bytes >= MAX_LESSON_BYTES) return LESSON_TOO_LARGE;
  const problem = validateDocument(stubbed.text);
  if (problem !== null) return problem;
  for (const lesson of lessons) for (const tree of trees(lesson)) checked.add(tree);
  return null;
}

const PLAIN = [LESSON_TOO_LARGE, TEXT_TOO_DEEP, TEXT_TOO_MANY_NODES, BLOCKS_LIMIT, IMAGES_LIMIT];

/**
 * A refusal of the document rules as the user reads it: the plain words of a limit, or the rule
 * inside a sentence that says what it means for the lesson.
 */
export function plainRefusal(problem: string): string {
  if (PLAIN.includes(problem) || problem.startsWith(RULES_REFUSED.slice(0, 30))) return problem;
  if (/10 MB/.test(problem)) return LESSON_TOO_LARGE;
  if (/profondità o numero nodi|nesting too deep/.test(problem)) return TEXT_TOO_DEEP;
  if (/numero blocchi/.test(problem)) return BLOCKS_LIMIT;
  if (/numero immagini/.test(problem)) return IMAGES_LIMIT;
  return RULES_REFUSED.replace('{{v0}}', problem);
}

/** Whether a save refusal names a document rule: sending the same lesson again cannot succeed. */
export function isRuleRefusal(message: string): boolean {
  return (
    RULE_PREFIXES.some((prefix) => message.startsWith(prefix)) || RULE_TEXTS.has(message) || PLAIN.includes(message)
  );
}

const RULE_PREFIXES = ['Archivio non valido: ', 'JSON non valido: ', 'Nodo rich text non supportato: '];
const RULE_TEXTS = new Set([
  'Limite singola lezione 10 MB',
  'Documento non valido',
  'Blocchi non validi',
  'Bollicine non valide',
  'Catalogo asset non valido',
  'Immagini canvas non valide',
  'Punti immagine non validi',
  'Tipo nodo assente',
  'Contenuto nodo non valido',
  'Formattazione non valida',
  'UUID duplicato nella lezione',
]);
