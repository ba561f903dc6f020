import { describe, expect, it } from 'vitest';
import { must } from '../testing/results';
import type { TreeNode, Workspace } from '../notebook/types';
import { lessonNode, makeLesson } from '../testing/notebooks';
import { BAD_PAGE, PageIndex, QUERY_TOO_LONG, TOO_MANY_WORDS, buildIndex, flatten, queryWords, searchIndex, tokens } from './search';
import { BUBBLE_GONE, RESULT_GONE, RESULT_IN_TRASH, TEXT_GONE, openHit, revealFor } from './reveal';
import { ITALIAN_TREE_TEXTS, moveToTrash } from './operations';

describe('query words', () => {
  it.each([
    ['Perché, però!', ['perché', 'però']],
    ['  ... --- ', []],
    ['e\u0301 \u0301\u0301 x', ['e\u0301', 'x']],
    ['ÀRBOL 42abc', ['àrbol', '42abc']],
    ['日本語 text', ['日本語', 'text']],
  ])('%j → %j', (text, words) => {
    expect(tokens(text)).toEqual(words);
  });

  it.each([
    ['256 characters pass', 'a'.repeat(64) + ' ' + 'b'.repeat(64) + ' ' + 'c'.repeat(64) + ' ' + 'd'.repeat(61), null],
    ['257 characters fail', 'x '.repeat(128) + 'y', QUERY_TOO_LONG],
    ['12 words pass', 'w '.repeat(12), null],
    ['13 words fail', 'w '.repeat(13), TOO_MANY_WORDS],
    ['a 64-character word passes', 'a'.repeat(64), null],
    ['a 65-character word fails', 'a'.repeat(65), TOO_MANY_WORDS],
  ])('%s', (_name, query, message) => {
    let error: unknown = null;
    try {
      queryWords(query);
    } catch (failure) {
      error = failure;
    }
    expect(error).toBe(message);
  });

  it('flattens rich text with line breaks after blocks and for hard breaks', () => {
    const doc = {
      type: 'doc',
      content: [
        { type: 'heading', attrs: { level: 1 }, content: [{ type: 'text', text: 'Titolo' }] },
        { type: 'paragraph', content: [{ type: 'text', text: 'a' }, { type: 'hardBreak' }, { type: 'text', text: 'b' }] },
        { type: 'bulletList', content: [{ type: 'listItem', content: [{ type: 'paragraph', content: [{ type: 'text', text: 'c' }] }] }] },
      ],
    };
    expect(flatten(doc)).toBe('Titolo\na\nb\nc\n\n');
  });
});

function bubble(id: string, title: string, text: string) {
  return {
    id,
    title,
    position: { x: 0, y: 0 },
    width: 300,
    height: 200,
    open: false,
    content: { type: 'doc', content: [{ type: 'paragraph', content: [{ type: 'text', text }] }] },
  };
}

/** Folder "Storia" holding l1 "Rivoluzione"; l0 at the root is active; l2 "Città" at the root. */
function notebook(): Workspace {
  const l0 = makeLesson('l0', 'Appunti', 'La rivoluzione francese cominciò nel 1789.');
  l0.bubbles = { b1: bubble('b1', 'Nota', 'Parigi e la presa della Bastiglia') };
  const l1 = makeLesson('l1', 'Rivoluzione', 'Cause economiche');
  const l2 = makeLesson('l2', 'Città', 'Parigi, Lione');
  const nodes: TreeNode[] = [
    lessonNode('l0', 'Appunti', 0),
    { ...lessonNode('f1', 'Storia', 1), kind: 'folder' },
    lessonNode('l1', 'Rivoluzione', 0, 'f1'),
    lessonNode('l2', 'Città', 2),
  ];
  return { ...l0, version: 1, archiveId: 'archive-test', assets: {}, navigation: { nodes, documents: { l1, l2 } } };
}

const keys = (query: string, w = notebook()) => searchIndex(buildIndex(w), query, 0, 20).items.map((hit) => hit.key);

describe('in-page search', () => {
  it('ranks title matches above body matches, then lesson, folder, text, bubble, then key', () => {
    expect(keys('rivol')).toEqual(['lesson:l1', 'text:l0-block']);
    expect(keys('parigi')).toEqual(['text:l2-block', 'bubble:b1']);
    expect(keys('storia')).toEqual(['folder:f1']);
  });

  it('folds accents and case, and matches prefixes of every word', () => {
    expect(keys('CITTA')).toEqual(['lesson:l2']);
    expect(keys('citta')).toEqual(keys('città'));
    expect(keys('cominc')).toEqual(['text:l0-block']);
    // All words must match the same entry.
    expect(keys('parigi lione')).toEqual(['text:l2-block']);
    expect(keys('parigi bastiglia')).toEqual(['bubble:b1']);
    expect(keys('ivoluzione')).toEqual([]);
  });

  it('gives each hit its lesson, path and snippet', () => {
    const [hit] = searchIndex(buildIndex(notebook()), 'economiche', 0, 20).items;
    expect(hit).toEqual({
      key: 'text:l1-block',
      kind: 'text',
      lessonId: 'l1',
      nodeId: 'l1-block',
      title: 'Blocco',
      lessonTitle: 'Rivoluzione',
      path: 'Storia / Rivoluzione',
      snippet: 'Cause economiche',
    });
  });

  it('cuts long bodies around the first match', () => {
    const w = notebook();
    const long = 'x'.repeat(100) + ' trovato ' + 'y'.repeat(300);
    w.navigation!.documents.l2 = makeLesson('l2', 'Città', long);
    const [hit] = searchIndex(buildIndex(w), 'trovato', 0, 20).items;
    expect(hit!.snippet.startsWith('… ')).toBe(true);
    expect(hit!.snippet.endsWith(' …')).toBe(true);
    expect(hit!.snippet.length).toBe(220 + 4);
    expect(hit!.snippet.indexOf('trovato')).toBe(2 + 60 - 0);
  });

  it('never finds trashed folders or the lessons inside them', () => {
    const env = { now: () => new Date('2025-01-01T00:00:00Z'), newId: () => 'n', texts: ITALIAN_TREE_TEXTS };
    const w = must(moveToTrash(notebook(), 'f1', env));
    expect(keys('rivoluzione', w)).toEqual(['text:l0-block']);
    expect(keys('storia', w)).toEqual([]);
  });

  it('pages with offset and limit, and refuses pages out of range', () => {
    const index = buildIndex(notebook());
    const all = searchIndex(index, 'p', 0, 50);
    expect(all.total).toBe(all.items.length);
    const second = searchIndex(index, 'p', 1, 1);
    expect(second).toEqual({ items: [all.items[1]], total: all.total, offset: 1 });
    expect(searchIndex(index, '...', 3, 20)).toEqual({ items: [], total: 0, offset: 3 });
    expect(() => searchIndex(index, 'p', 1000, 50)).not.toThrow();
    for (const [offset, limit] of [
      [1001, 20],
      [0, 51],
      [0, 0],
      [-1, 20],
    ] as const) {
      expect(() => searchIndex(index, 'p', offset, limit)).toThrow(BAD_PAGE);
    }
  });

  it('builds the index once per saved text', () => {
    const index = new PageIndex();
    const saved = JSON.stringify(notebook());
    expect(index.search(saved, 'città', 0, 20).total).toBe(1);
    const changed = notebook();
    changed.navigation!.documents.l2!.title = 'Paese';
    changed.navigation!.nodes[3]!.title = 'Paese';
    expect(index.search(JSON.stringify(changed), 'città', 0, 20).total).toBe(0);
    expect(index.search(null, 'città', 0, 20).total).toBe(0);
  });
});

describe('opening a result', () => {
  const env = { now: () => new Date('2025-01-01T00:00:00Z'), newId: () => 'n', texts: ITALIAN_TREE_TEXTS };
  const hitOf = (query: string, key: string) => searchIndex(buildIndex(notebook()), query, 0, 20).items.find((hit) => hit.key === key)!;

  it('opens the lesson, expands its folders and names the row and card to reveal', () => {
    const hit = hitOf('economiche', 'text:l1-block');
    const w = openHit(notebook(), hit, env);
    expect(w.id).toBe('l1');
    expect(w.navigation!.nodes.find((node) => node.id === 'f1')!.expanded).toBe(true);
    expect(revealFor(w, hit, ['economiche'], 1)).toMatchObject({ treeId: 'l1', cardId: 'l1-block' });
  });

  it('opens a bubble hit with its bubble shown', () => {
    const w = openHit(notebook(), hitOf('bastiglia', 'bubble:b1'), env);
    expect(w.bubbles.b1!.open).toBe(true);
  });

  it.each([
    ['a trashed lesson', (w: Workspace) => must(moveToTrash(w, 'l2', env)), 'text:l2-block', 'lione', RESULT_IN_TRASH],
    ['a lesson in a trashed folder', (w: Workspace) => must(moveToTrash(w, 'f1', env)), 'lesson:l1', 'rivoluzione', RESULT_IN_TRASH],
    [
      'a lesson that no longer exists',
      (w: Workspace) => ({ ...w, navigation: { nodes: w.navigation!.nodes.filter((n) => n.id !== 'l2'), documents: { l1: w.navigation!.documents.l1! } } }),
      'lesson:l2',
      'città',
      RESULT_GONE,
    ],
    ['a removed bubble', (w: Workspace) => ({ ...w, bubbles: {} }), 'bubble:b1', 'bastiglia', BUBBLE_GONE],
    [
      'a removed text block',
      (w: Workspace) => ({ ...w, navigation: { ...w.navigation!, documents: { ...w.navigation!.documents, l1: { ...makeLesson('l1', 'Rivoluzione'), blocks: [{ ...makeLesson('x', 'x').blocks[0]!, id: 'other' }] } } } }),
      'text:l1-block',
      'economiche',
      TEXT_GONE,
    ],
  ] as const)('fails for %s', (_name, change, key, query, message) => {
    const hit = hitOf(query, key);
    expect(() => openHit(change(notebook()), hit, env)).toThrow(message);
  });
});
