// The editor's document check and the native one must give every text the same verdict and the
// same message: a notebook the editor accepts and the archive refuses (or the reverse) is a save
// that can never land. Generated notebooks, and single mutations of them and of the shared
// fixtures, go to both; the native side is the `velmora_validate` line service of the debug build.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { spawn, type ChildProcessWithoutNullStreams } from 'node:child_process';
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { createInterface } from 'node:readline';
import fc from 'fast-check';
import { validateDocument } from './validate';

const ROOT = fileURLToPath(new URL('../../../', import.meta.url));
const NATIVE = process.env.VELMORA_VALIDATE ?? ROOT + 'build/debug/tests/velmora_validate';
const FIXTURES = ROOT + 'testdata/documents/';
const RUNS = Number(process.env.VELMORA_AGREE_RUNS ?? 300);

type Json = null | boolean | number | string | Json[] | { [key: string]: Json };

/** The native validator as a line service: one JSON string in, null or a message out. */
class Native {
  private readonly child: ChildProcessWithoutNullStreams;
  private readonly waiting: Array<(line: string) => void> = [];

  constructor(path: string) {
    this.child = spawn(path, [], { stdio: ['pipe', 'pipe', 'pipe'] });
    createInterface({ input: this.child.stdout }).on('line', (line) => this.waiting.shift()?.(line));
  }

  validate(text: string): Promise<string | null> {
    return new Promise((resolve) => {
      this.waiting.push((line) => resolve(JSON.parse(line) as string | null));
      this.child.stdin.write(JSON.stringify(text) + '\n');
    });
  }

  close(): void {
    this.child.stdin.end();
  }
}

// --- Notebooks ---------------------------------------------------------------------------------

const NODE_TIME = '1970-01-01T00:00:00.000Z';
const HASH = 'a'.repeat(64);

const text = fc.oneof(
  fc.string({ minLength: 1, maxLength: 12 }),
  fc.constantFrom('città', 'è', 'x'.repeat(40), '\u0000', '\ud83d\ude00', ' '),
);

function paragraph(words: string[], anchor?: { id: string; bubbleId: string }): Json {
  const content: Json[] = words.map((word) => ({ type: 'text', text: word }));
  if (anchor) content.push({ type: 'inlineAnchor', attrs: { id: anchor.id, bubbleId: anchor.bubbleId } });
  return { type: 'paragraph', content };
}

const lessonShape = fc.record({
  blocks: fc.array(fc.record({ words: fc.array(text, { minLength: 1, maxLength: 3 }), bubble: fc.boolean() }), {
    minLength: 1,
    maxLength: 3,
  }),
  image: fc.boolean(),
  zoom: fc.constantFrom(0.35, 1, 2),
});

function lessonDocument(id: string, title: string, shape: typeof lessonShape extends fc.Arbitrary<infer T> ? T : never): {
  [key: string]: Json;
} {
  const bubbles: { [key: string]: Json } = {};
  const blocks = shape.blocks.map((block, i) => {
    const bubbleId = `${id}-bubble-${i}`;
    if (block.bubble) {
      bubbles[bubbleId] = {
        id: bubbleId,
        title: 'Nota',
        position: { x: 700, y: 100 * i },
        width: 300,
        height: 200,
        open: i % 2 === 0,
        content: { type: 'doc', content: [paragraph(['spiegazione'])] },
      };
    }
    return {
      id: `${id}-block-${i}`,
      title: '',
      position: { x: 100, y: 200 * i },
      width: 520,
      content: {
        type: 'doc',
        content: [paragraph(block.words, block.bubble ? { id: `${id}-anchor-${i}`, bubbleId } : undefined)],
      },
    };
  });
  const out: { [key: string]: Json } = {
    version: 1,
    id,
    title,
    blocks,
    bubbles,
    viewport: { x: 0, y: 0, zoom: shape.zoom },
    showLines: true,
  };
  if (shape.image) {
    out.images = [{ id: `${id}-image`, assetId: HASH, position: { x: 10, y: 10 }, width: 200, layer: 0, anchors: [] }];
  }
  return out;
}

const notebook: fc.Arbitrary<Json> = fc
  .record({ lessons: fc.array(lessonShape, { minLength: 1, maxLength: 3 }), folder: fc.boolean() })
  .map(({ lessons, folder }) => {
    const ids = lessons.map((_, i) => `lesson-${i}`);
    const nodes: Json[] = [];
    if (folder) {
      nodes.push({ id: 'folder-1', kind: 'folder', title: 'Cartella', parentId: null, order: 0, expanded: true,
        createdAt: NODE_TIME, updatedAt: NODE_TIME, deletedAt: null });
    }
    ids.forEach((id, i) =>
      nodes.push({ id, kind: 'lesson', title: `Lezione ${i}`, parentId: folder && i > 0 ? 'folder-1' : null,
        order: i, expanded: true, createdAt: NODE_TIME, updatedAt: NODE_TIME, deletedAt: null }),
    );
    const documents: { [key: string]: Json } = {};
    lessons.forEach((shape, i) => {
      if (i > 0) documents[`lesson-${i}`] = { ...lessonDocument(`lesson-${i}`, `Lezione ${i}`, shape), archiveId: 'archive-1' };
    });
    const active = lessonDocument('lesson-0', 'Lezione 0', lessons[0]!);
    const usesImage = lessons.some((shape) => shape.image);
    return {
      ...active,
      archiveId: 'archive-1',
      ...(usesImage
        ? { assets: { [HASH]: { id: HASH, mime: 'image/png', width: 640, height: 480, byteLength: 1000 } } }
        : {}),
      navigation: { nodes, documents },
    };
  });

// --- Single mutations --------------------------------------------------------------------------

const replacement: fc.Arbitrary<Json> = fc.oneof(
  fc.constantFrom<Json>(null, true, false, 0, -1, 1.5, 1e21, 2 ** 53, '', 'x', 'lesson-0', 'folder-1', 'a-bubble',
    [], {}, HASH, 'javascript:alert(1)', 'https://example.invalid', 'prototype', 'constructor'),
  fc.integer({ min: -10, max: 100_000 }),
  fc.double({ noNaN: true, noDefaultInfinity: true }),
  text,
  fc.jsonValue({ maxDepth: 3 }) as fc.Arbitrary<Json>,
);

type Path = Array<string | number>;

function paths(value: Json, prefix: Path = [], out: Path[] = []): Path[] {
  out.push(prefix);
  if (Array.isArray(value)) value.forEach((item, i) => paths(item, [...prefix, i], out));
  else if (value !== null && typeof value === 'object') {
    for (const [key, item] of Object.entries(value)) paths(item, [...prefix, key], out);
  }
  return out;
}

function mutate(value: Json, path: Path, kind: 'replace' | 'remove' | 'duplicate', by: Json): Json {
  if (path.length === 0) return kind === 'replace' ? by : value;
  const copy = structuredClone(value) as Json;
  let parent = copy as Json;
  for (const step of path.slice(0, -1)) parent = (parent as { [k: string]: Json })[step as string] as Json;
  const last = path[path.length - 1];
  if (Array.isArray(parent)) {
    const i = last as number;
    if (kind === 'replace') parent[i] = by;
    else if (kind === 'remove') parent.splice(i, 1);
    else parent.splice(i, 0, structuredClone(parent[i] as Json));
  } else if (parent !== null && typeof parent === 'object') {
    const key = last as string;
    if (kind === 'replace') parent[key] = by;
    else if (kind === 'duplicate') parent[`${key}-copia`] = structuredClone(parent[key] as Json);
    else delete parent[key];
  }
  return copy;
}

const fixtures: Json[] = readdirSync(FIXTURES)
  .filter((name) => name.startsWith('accepted-'))
  .map((name) => JSON.parse(readFileSync(FIXTURES + name, 'utf8')) as Json);

const mutated = fc
  .tuple(
    fc.oneof(notebook, fc.constantFrom(...fixtures)),
    fc.nat(),
    fc.constantFrom<'replace' | 'remove' | 'duplicate'>('replace', 'remove', 'duplicate'),
    replacement,
  )
  .map(([document, pick, kind, by]) => {
    const all = paths(document);
    return mutate(document, all[pick % all.length] ?? [], kind, by);
  });

// --- The property ------------------------------------------------------------------------------

/** The two verdicts agree; a reader's own wording after "JSON non valido: " may differ. */
function agree(editor: string | null, native: string | null): boolean {
  if (editor?.startsWith('JSON non valido: ') && native?.startsWith('JSON non valido: ')) return true;
  return editor === native;
}

describe.skipIf(!existsSync(NATIVE))('both validators agree', () => {
  let native: Native;
  beforeAll(() => {
    native = new Native(NATIVE);
  });
  afterAll(() => native.close());

  const property = (documents: fc.Arbitrary<Json>) =>
    fc.asyncProperty(documents, async (document) => {
      const text = JSON.stringify(document);
      const editor = validateDocument(text);
      const other = await native.validate(text);
      expect(agree(editor, other), `editor: ${editor}\nnative: ${other}\n${text}`).toBe(true);
    });

  it('on generated notebooks, which both accept', async () => {
    await fc.assert(
      fc.asyncProperty(notebook, async (document) => {
        const text = JSON.stringify(document);
        expect(validateDocument(text)).toBeNull();
        expect(await native.validate(text)).toBeNull();
      }),
      { numRuns: Math.ceil(RUNS / 3) },
    );
  }, 120_000);

  it('on single mutations of notebooks and of the shared fixtures', async () => {
    await fc.assert(property(mutated), { numRuns: RUNS });
  }, 120_000);
});

if (!existsSync(NATIVE)) {
  // Run without the native build (npm test alone): say so instead of passing in silence.
  console.warn(`validators-agree test skipped: ${NATIVE} not built (scripts/build debug)`);
}
