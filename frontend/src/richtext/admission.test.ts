// Random sequences of what a user (or a crafted clipboard) brings to a lesson — typing, pastes
// of deeply nested lists and quotes, oversized text, images and hostile links in rich text, card
// and image operations — go through the editor's own path (the schema, the paste fitting, the
// door) into a notebook session. Whatever happens, the notebook in memory stays one the document
// check accepts, and a paste that only nests too deep is flattened rather than refused.
import { describe, expect, it } from 'vitest';
import { must } from '../testing/results';
import fc from 'fast-check';
import { getSchema } from '@tiptap/core';
import { EditorState, TextSelection } from '@tiptap/pm/state';
import { Fragment, Node as ProseMirrorNode, Slice, type Schema } from '@tiptap/pm/model';
import { editorExtensions } from './extensions';
import { storedForm } from './storedForm';
import { fitNodes, roomAt } from './pasteFit';
import { MAX_DEPTH } from '../notebook/limits';
import { validateDocument } from '../notebook/validate';
import { NotebookSession } from '../shell/session';
import { FakeHost } from '../testing/fakeHost';
import { notebook } from '../testing/notebooks';
import { starterNotebook } from '../notebook/starter';
import { moveCard, resizeBlock, setBlockContent, setBubbleContent, setBubbleOpen } from '../canvas/cards';
import { addAssets, addCanvasImage, removeImage } from '../images/operations';
import type { AssetMeta, RichNode, Workspace } from '../notebook/types';

const schemas = { block: getSchema(editorExtensions('block')), bubble: getSchema(editorExtensions('bubble')) };
const HASH = 'cd'.repeat(32);
const META: AssetMeta = { id: HASH, mime: 'image/png', width: 40, height: 30, byteLength: 100 };

const paragraph = (text: string): RichNode => ({ type: 'paragraph', content: text === '' ? [] : [{ type: 'text', text }] });

function nested(kind: 'bulletList' | 'orderedList' | 'blockquote', levels: number, line: string): RichNode {
  let node = paragraph(line);
  for (let i = levels; i > 0; i -= 1) {
    node =
      kind === 'blockquote'
        ? { type: 'blockquote', content: [paragraph(`${line} ${i}`), node] }
        : { type: kind, content: [{ type: 'listItem', content: [paragraph(`${line} ${i}`), node] }] };
  }
  return node;
}

type Paste = { nodes: RichNode[]; benign: boolean };

const line = fc.string({ unit: 'grapheme', minLength: 1, maxLength: 12 });
const pastes: fc.Arbitrary<Paste> = fc.oneof(
  fc
    .tuple(fc.constantFrom('bulletList', 'orderedList', 'blockquote') as fc.Arbitrary<'bulletList' | 'orderedList' | 'blockquote'>, fc.integer({ min: 1, max: 300 }), line)
    .map(([kind, levels, text]) => ({ nodes: [nested(kind, levels, text)], benign: true })),
  fc.constantFrom(2_000_000, 11_000_000).map((size) => ({ nodes: [paragraph('x'.repeat(size))], benign: false })),
  fc.constantFrom('javascript:alert(1)', 'data:text/html,x', 'file:///etc/passwd', 'https://example.org', 'mailto:a@b.c').map((href) => ({
    nodes: [{ type: 'paragraph', content: [{ type: 'text', text: 'link', marks: [{ type: 'link', attrs: { href } }] }] }],
    benign: false,
  })),
  fc.constant<Paste>({ nodes: [{ type: 'managedImage', attrs: { assetId: HASH, width: 280, alt: 'x' } }, paragraph('dopo')], benign: false }),
);

type Action =
  | { kind: 'type'; bubble: boolean; at: number; text: string }
  | { kind: 'paste'; bubble: boolean; at: number; paste: Paste }
  | { kind: 'move'; x: number; y: number }
  | { kind: 'resize'; width: number }
  | { kind: 'image'; add: boolean }
  | { kind: 'toggle' };

const actions: fc.Arbitrary<Action> = fc.oneof(
  fc.record({ kind: fc.constant('type' as const), bubble: fc.boolean(), at: fc.double({ min: 0, max: 1, noNaN: true }), text: fc.string({ unit: 'grapheme', maxLength: 30 }) }),
  fc.record({ kind: fc.constant('paste' as const), bubble: fc.boolean(), at: fc.double({ min: 0, max: 1, noNaN: true }), paste: pastes }),
  fc.record({ kind: fc.constant('move' as const), x: fc.integer({ min: -20_000_000, max: 20_000_000 }), y: fc.integer({ min: -5000, max: 5000 }) }),
  fc.record({ kind: fc.constant('resize' as const), width: fc.integer({ min: 0, max: 3000 }) }),
  fc.record({ kind: fc.constant('image' as const), add: fc.boolean() }),
  fc.constant({ kind: 'toggle' as const }),
);

/** A text position inside `doc` picked by a fraction of its size. */
function textPosition(doc: ProseMirrorNode, at: number): number {
  const positions: number[] = [];
  doc.descendants((node, pos) => {
    if (node.isTextblock) for (let i = 0; i <= node.content.size; i += 1) positions.push(pos + 1 + i);
  });
  return positions[Math.min(positions.length - 1, Math.floor(at * positions.length))] ?? 1;
}

/** What the editor does with one typing or paste: the change as the door receives it. */
function edit(schema: Schema, content: RichNode, action: Extract<Action, { kind: 'type' | 'paste' }>): RichNode | null {
  const doc = ProseMirrorNode.fromJSON(schema, content);
  const state = EditorState.create({ schema, doc });
  const position = textPosition(doc, action.at);
  const tr = state.tr.setSelection(TextSelection.create(doc, position));
  if (action.kind === 'type') {
    if (action.text === '') return null;
    tr.insertText(action.text);
  } else {
    const fitted = fitNodes(action.paste.nodes, roomAt(tr.selection.$from.depth, MAX_DEPTH));
    let fragment: Fragment;
    try {
      fragment = Fragment.fromJSON(schema, fitted);
    } catch {
      return null; // the schema has no such node: the editor's parser would have dropped it
    }
    tr.replaceSelection(new Slice(fragment, 0, 0));
  }
  return storedForm(tr.doc.toJSON());
}

function setup() {
  const host = new FakeHost();
  host.on('load_workspace', () => ({ raw: JSON.stringify(notebook(1)), session: 's1', info: { kind: 'legacy' } }));
  const session = new NotebookSession({ host, starter: () => starterNotebook((key) => key) });
  return session;
}

function bubbleOf(workspace: Workspace) {
  return Object.values(workspace.bubbles)[0];
}

describe('the editor never takes in a lesson it cannot save', () => {
  it('holds for random sequences of typing, pastes, card and image operations', async () => {
    await fc.assert(
      fc.asyncProperty(fc.array(actions, { minLength: 1, maxLength: 8 }), async (sequence) => {
        const session = setup();
        await session.load();
        // The starter bubble of the fixture: one bubble for bubble edits.
        session.update((w) => ({
          ...w,
          bubbles: { b1: { id: 'b1', title: 'Nota', position: { x: 600, y: 0 }, width: 300, height: 200, open: true, content: { type: 'doc', content: [paragraph('nota')] } } },
        }));
        for (const action of sequence) {
          const current = session.current()!;
          let refusal: string | null = null;
          if (action.kind === 'type' || action.kind === 'paste') {
            const bubble = action.bubble ? bubbleOf(current) : undefined;
            const schema = bubble ? schemas.bubble : schemas.block;
            const content = edit(schema, bubble ? bubble.content : current.blocks[0]!.content, action);
            if (content === null) continue;
            const change = (w: Workspace) => (bubble ? setBubbleContent(w, bubble.id, content) : setBlockContent(w, w.blocks[0]!.id, content));
            refusal = session.refusal(change);
            if (refusal === null) session.update(change);
            if (action.kind === 'paste' && action.paste.benign) expect(refusal).toBeNull();
          } else if (action.kind === 'move') {
            session.update((w) => moveCard(w, { kind: 'block', id: w.blocks[0]!.id }, { x: action.x, y: action.y }));
          } else if (action.kind === 'resize') {
            session.update((w) => resizeBlock(w, w.blocks[0]!.id, { width: action.width }));
          } else if (action.kind === 'image') {
            session.update((w) => {
              if (!action.add) return w.images?.[0] ? removeImage(w, w.images[0].id) : w;
              return must(addCanvasImage(must(addAssets(w, [META])), META, { x: 10, y: 10 })).lesson;
            });
          } else {
            session.update((w) => (bubbleOf(w) ? setBubbleOpen(w, 'b1', !bubbleOf(w)!.open) : w));
          }
          expect(validateDocument(JSON.stringify(session.current()))).toBeNull();
        }
      }),
      { numRuns: 40 },
    );
  }, 120_000);
});
