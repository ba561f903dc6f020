import { describe, expect, it } from 'vitest';
import { getSchema } from '@tiptap/core';
import { Node as ProseMirrorNode } from '@tiptap/pm/model';
import { starterNotebook } from '../notebook/starter';
import { validateDocument } from '../notebook/validate';
import type { RichNode } from '../notebook/types';
import { anchor, block, bubble, doc, lesson, p, text } from '../canvas/fixtures';
import { editorExtensions } from './extensions';
import { storedForm } from './storedForm';

const blockSchema = getSchema(editorExtensions('block'));
const bubbleSchema = getSchema(editorExtensions('bubble'));

/** What the editor emits after loading a stored document without any edit. */
function roundTrip(kind: 'block' | 'bubble', content: RichNode): RichNode {
  const schema = kind === 'block' ? blockSchema : bubbleSchema;
  return storedForm(ProseMirrorNode.fromJSON(schema, content).toJSON());
}

const hash = 'ab'.repeat(32);
const everyBlockNode = doc(
  { type: 'heading', attrs: { level: 6 }, content: [text('Titolo')] },
  p(text('a'), { type: 'hardBreak' }, { type: 'text', text: 'b', marks: [{ type: 'bold' }, { type: 'italic' }, { type: 'underline' }, { type: 'strike' }, { type: 'code' }] }),
  p({ type: 'text', text: 'sito', marks: [{ type: 'link', attrs: { href: 'https://example.org' } }] }),
  { type: 'bulletList', content: [{ type: 'listItem', content: [p(text('uno')), { type: 'orderedList', content: [{ type: 'listItem', content: [p(text('due'))] }] }] }] },
  { type: 'codeBlock', content: [text('x = 1')] },
  { type: 'blockquote', content: [p(text('citazione'))] },
  { type: 'horizontalRule' },
  p(),
);

describe('the editor vocabulary', () => {
  it('loads the starter lesson without changing a byte of it', () => {
    const starter = starterNotebook((key) => key);
    expect(roundTrip('block', starter.blocks[0]!.content)).toEqual(starter.blocks[0]!.content);
    const starterBubble = starter.bubbles['bubble-demo']!;
    expect(roundTrip('bubble', starterBubble.content)).toEqual(starterBubble.content);
  });

  it('keeps an anchor with its snapshot, and drops nothing else', () => {
    const snapshot = { title: 'Copia', content: doc(p(text('dal blocco'))), archiveId: 'archive-1' };
    const content = doc(p(text('vedi'), anchor('a1', 'u1', snapshot), text(' qui')));
    expect(roundTrip('block', content)).toEqual(content);
  });

  it.each([
    ['block', everyBlockNode],
    ['bubble', doc(...everyBlockNode.content!, { type: 'managedImage', attrs: { assetId: hash, width: 320 } })],
  ] as const)('emits %s documents with every node and mark that still pass the document check', (kind, content) => {
    const emitted = roundTrip(kind, content);
    const subject =
      kind === 'block'
        ? lesson([block('b1', emitted)])
        : { ...lesson([block('b1')], [bubble('u1', { content: emitted })]), assets: { [hash]: { id: hash, mime: 'image/png', width: 10, height: 10, byteLength: 100 } } };
    expect(validateDocument(JSON.stringify(subject))).toBeNull();
  });

  it('has anchors only in text blocks and managed images only in bubbles', () => {
    expect(blockSchema.nodes.inlineAnchor).toBeDefined();
    expect(blockSchema.nodes.managedImage).toBeUndefined();
    expect(bubbleSchema.nodes.managedImage).toBeDefined();
    expect(bubbleSchema.nodes.inlineAnchor).toBeUndefined();
    expect(() => ProseMirrorNode.fromJSON(bubbleSchema, doc(p(anchor('a1', 'u1'))))).toThrow();
  });

  it('knows exactly the node and mark types of lessons', () => {
    const nodes = Object.keys(blockSchema.nodes).filter((name) => name !== 'inlineAnchor').sort();
    expect(nodes).toEqual(['blockquote', 'bulletList', 'codeBlock', 'doc', 'hardBreak', 'heading', 'horizontalRule', 'listItem', 'orderedList', 'paragraph', 'text']);
    expect(Object.keys(blockSchema.marks).sort()).toEqual(['bold', 'code', 'italic', 'link', 'strike', 'underline']);
  });
});

describe('the search highlight in an editor', () => {
  it('decorates matching word runs, follows new words and edits, and never touches the document', async () => {
    const { EditorState } = await import('@tiptap/pm/state');
    const { highlightKey, searchHighlightPlugin } = await import('./extensions');
    const { highlightWords } = await import('./highlight');
    const classes = (state: InstanceType<typeof EditorState>) =>
      highlightKey
        .getState(state)!
        .decorations.find()
        .map((decoration) => state.doc.textBetween(decoration.from, decoration.to));

    highlightWords.set(['citta']);
    let state = EditorState.create({
      schema: blockSchema,
      doc: ProseMirrorNode.fromJSON(blockSchema, doc(p(text('La Città e i cittadini')), p(anchor('a1', 'u1'), text(' città')))),
      plugins: [searchHighlightPlugin()],
    });
    expect(classes(state)).toEqual(['Città', 'cittadini', 'città']);

    const before = state.doc;
    state = state.apply(state.tr.setMeta(highlightKey, ['i']).setMeta('addToHistory', false));
    expect(state.doc).toBe(before);
    expect(classes(state)).toEqual(['i']);

    state = state.apply(state.tr.insertText('inizio ', 1));
    expect(classes(state)).toEqual(['inizio', 'i']);
    highlightWords.set([]);
  });
});
