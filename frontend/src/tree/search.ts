// Search queries and the in-page index. The query rules are the native ones (the same words, the
// same limits and messages); the in-page index serves notebooks that are not kept in an SQLite
// archive, over the notebook as last saved, so both kinds of store answer the same questions.
import type { RichNode, TreeNode, Workspace } from '../notebook/types';
import { utf8Length } from '../notebook/json';
import { nodeMap } from './views';

export const QUERY_TOO_LONG = 'Usa al massimo 256 caratteri per la ricerca.';
export const TOO_MANY_WORDS = 'Usa al massimo 12 parole di 64 caratteri.';
export const BAD_PAGE = 'Pagina di ricerca non valida.';
export const MAX_QUERY = 256;
export const MAX_WORDS = 12;
export const MAX_WORD = 64;
export const MAX_LIMIT = 50;
export const MAX_OFFSET = 1000;
export const PAGE_SIZE = 20;

export type HitKind = 'folder' | 'lesson' | 'text' | 'bubble';

export interface Hit {
  key: string;
  kind: HitKind;
  lessonId: string | null;
  nodeId: string;
  title: string;
  lessonTitle: string;
  path: string;
  snippet: string;
}

export interface Page {
  items: Hit[];
  total: number;
  offset: number;
}

const WORD = /[\p{L}\p{N}\u0300-\u036f]+/gu;
const HAS_LETTER_OR_DIGIT = /[\p{L}\p{N}]/u;

/** The lower-cased words of a text: runs of letters, digits and combining marks holding a letter or digit. */
export function tokens(text: string): string[] {
  const words: string[] = [];
  for (const match of text.matchAll(WORD)) {
    if (HAS_LETTER_OR_DIGIT.test(match[0])) words.push(match[0].toLowerCase());
  }
  return words;
}

/** The words of a query, or the message that refuses it. */
export function queryWords(text: string): string[] {
  if (Array.from(text).length > MAX_QUERY) throw QUERY_TOO_LONG;
  const words = tokens(text);
  if (words.length > MAX_WORDS || words.some((word) => Array.from(word).length > MAX_WORD)) throw TOO_MANY_WORDS;
  return words;
}

/** Lower case without accents, as the index compares words. */
export function fold(text: string): string {
  return text.normalize('NFD').replace(/[\u0300-\u036f]/g, '').toLowerCase();
}

const LINE_AFTER = new Set(['paragraph', 'heading', 'codeBlock', 'listItem', 'blockquote']);

/** Plain text of rich text: the text runs, a line break for hard breaks and after each block. */
export function flatten(node: RichNode | undefined): string {
  if (!node || typeof node !== 'object') return '';
  if (node.type === 'text') return typeof node.text === 'string' ? node.text : '';
  if (node.type === 'hardBreak') return '\n';
  let text = '';
  for (const child of Array.isArray(node.content) ? node.content : []) text += flatten(child);
  return LINE_AFTER.has(node.type) ? text + '\n' : text;
}

interface Entry extends Hit {
  body: string;
  /** Folded words of the title and of the body, with where each body word starts. */
  titleWords: string[];
  bodyWords: { word: string; at: number }[];
}

const PATH_BYTES = 280;

/** Titles from the top of the tree down to the node; long chains start with "…". */
function pathOf(byId: Map<string, TreeNode>, id: string, title: string): string {
  const parts = [title];
  let bytes = utf8Length(title);
  const seen = new Set([id]);
  let parentId = byId.get(id)?.parentId ?? null;
  while (parentId !== null && !seen.has(parentId)) {
    seen.add(parentId);
    const parent = byId.get(parentId);
    if (!parent) break;
    parts.push(parent.title);
    bytes += utf8Length(parent.title);
    if (bytes > PATH_BYTES && parent.parentId !== null) {
      parts.push('…');
      break;
    }
    parentId = parent.parentId;
  }
  return parts.reverse().join(' / ');
}

function entry(hit: Hit, body: string): Entry {
  const bodyWords: { word: string; at: number }[] = [];
  for (const match of body.matchAll(WORD)) {
    if (HAS_LETTER_OR_DIGIT.test(match[0])) bodyWords.push({ word: fold(match[0]), at: match.index });
  }
  return { ...hit, body, titleWords: tokens(hit.title).map(fold), bodyWords };
}

/** The entries of a notebook: live folders, and for each live loaded lesson its title, blocks and bubbles. */
export function buildIndex(workspace: Workspace): Entry[] {
  const nodes = workspace.navigation?.nodes ?? [];
  const byId = nodeMap(nodes);
  const live = (id: string) => {
    const node = byId.get(id);
    return nodes.length === 0 ? true : node !== undefined && node.deletedAt === null;
  };
  const entries: Entry[] = [];
  for (const node of nodes) {
    if (node.kind !== 'folder' || node.deletedAt !== null) continue;
    const hit: Hit = {
      key: `folder:${node.id}`,
      kind: 'folder',
      lessonId: null,
      nodeId: node.id,
      title: node.title,
      lessonTitle: '',
      path: pathOf(byId, node.id, node.title),
      snippet: '',
    };
    entries.push(entry(hit, ''));
  }
  const lessons = [workspace, ...Object.values(workspace.navigation?.documents ?? {})];
  for (const lesson of lessons) {
    if (!live(lesson.id)) continue;
    const path = pathOf(byId, lesson.id, lesson.title);
    const base = { lessonId: lesson.id, lessonTitle: lesson.title, path, snippet: '' };
    entries.push(entry({ ...base, key: `lesson:${lesson.id}`, kind: 'lesson', nodeId: lesson.id, title: lesson.title }, ''));
    for (const block of lesson.blocks ?? []) {
      const title = typeof block.title === 'string' ? block.title : '';
      entries.push(entry({ ...base, key: `text:${block.id}`, kind: 'text', nodeId: block.id, title }, flatten(block.content).trim()));
    }
    for (const [key, bubble] of Object.entries(lesson.bubbles ?? {})) {
      const title = typeof bubble.title === 'string' ? bubble.title : '';
      entries.push(entry({ ...base, key: `bubble:${key}`, kind: 'bubble', nodeId: key, title }, flatten(bubble.content).trim()));
    }
  }
  return entries;
}

const KIND_ORDER: Record<HitKind, number> = { lesson: 0, folder: 1, text: 2, bubble: 3 };
const SNIPPET_BEFORE = 60;
const SNIPPET_LENGTH = 220;

function snippetOf(body: string, at: number): string {
  const start = Math.max(0, at - SNIPPET_BEFORE);
  const end = Math.min(body.length, start + SNIPPET_LENGTH);
  let text = body.slice(start, end).replace(/\s+/g, ' ');
  if (start > 0) text = '… ' + text;
  if (end < body.length) text += ' …';
  return text;
}

/** One page of the hits of a query over an index: every word must prefix a word of the title or body. */
export function searchIndex(entries: readonly Entry[], query: string, offset: number, limit: number): Page {
  if (!Number.isInteger(limit) || limit < 1 || limit > MAX_LIMIT || !Number.isInteger(offset) || offset < 0 || offset > MAX_OFFSET) {
    throw BAD_PAGE;
  }
  const words = queryWords(query).map(fold);
  if (words.length === 0) return { items: [], total: 0, offset };
  const scored: { entry: Entry; score: number; at: number }[] = [];
  for (const candidate of entries) {
    let score = 0;
    let at = Number.POSITIVE_INFINITY;
    let all = true;
    for (const word of words) {
      const inTitle = candidate.titleWords.some((title) => title.startsWith(word));
      const inBody = candidate.bodyWords.find((body) => body.word.startsWith(word));
      if (!inTitle && !inBody) {
        all = false;
        break;
      }
      if (inTitle) score += 8;
      if (inBody) {
        score += 1;
        at = Math.min(at, inBody.at);
      }
    }
    if (all) scored.push({ entry: candidate, score, at: Number.isFinite(at) ? at : 0 });
  }
  scored.sort(
    (a, b) =>
      b.score - a.score ||
      KIND_ORDER[a.entry.kind] - KIND_ORDER[b.entry.kind] ||
      (a.entry.key < b.entry.key ? -1 : a.entry.key > b.entry.key ? 1 : 0),
  );
  const items = scored.slice(offset, offset + limit).map(({ entry: found, at }): Hit => ({
    key: found.key,
    kind: found.kind,
    lessonId: found.lessonId,
    nodeId: found.nodeId,
    title: found.title,
    lessonTitle: found.lessonTitle,
    path: found.path,
    snippet: found.body === '' ? '' : snippetOf(found.body, at),
  }));
  return { items, total: scored.length, offset };
}

/** The in-page index of one saved text, built once and reused until the text changes. */
export class PageIndex {
  private text: string | null = null;
  private entries: Entry[] = [];

  search(saved: string | null, query: string, offset: number, limit: number): Page {
    if (saved !== this.text) {
      this.entries = saved === null ? [] : buildIndex(JSON.parse(saved) as Workspace);
      this.text = saved;
    }
    return searchIndex(this.entries, query, offset, limit);
  }

  drop(): void {
    this.text = null;
    this.entries = [];
  }
}

/** A page from the native side, reduced to what the panel shows (unknown members dropped). */
export function readPage(value: unknown, offset: number): Page {
  const page = (value ?? {}) as { items?: unknown; total?: unknown; offset?: unknown };
  const items = Array.isArray(page.items) ? page.items : [];
  const text = (v: unknown) => (typeof v === 'string' ? v : '');
  return {
    items: items.map((item: Record<string, unknown>) => ({
      key: text(item.key),
      kind: (['folder', 'lesson', 'text', 'bubble'].includes(item.kind as string) ? item.kind : 'text') as HitKind,
      lessonId: typeof item.lessonId === 'string' ? item.lessonId : null,
      nodeId: text(item.nodeId),
      title: text(item.title),
      lessonTitle: text(item.lessonTitle),
      path: text(item.path),
      snippet: text(item.snippet),
    })),
    total: typeof page.total === 'number' ? page.total : items.length,
    offset: typeof page.offset === 'number' ? page.offset : offset,
  };
}
