import { describe, expect, it } from 'vitest';
import { getSchema } from '@tiptap/core';
import { Node as ProseMirrorNode } from '@tiptap/pm/model';
import { EditorState, TextSelection, type Transaction } from '@tiptap/pm/state';
import { history, undo, redo } from '@tiptap/pm/history';
import { editorExtensions } from './extensions';
import { forgetPaste, pasteRange, pasteRangesPlugin, recordPaste, replacePaste } from './pasteRanges';
import { doc, p, text } from '../canvas/fixtures';

const schema = getSchema(editorExtensions('bubble'));
const HASH = 'ab'.repeat(32);

function view(content = doc(p(text('alpha beta')))) {
  const state = EditorState.create({ schema, doc: ProseMirrorNode.fromJSON(schema, content), plugins: [pasteRangesPlugin(), history()] });
  const v = {
    state,
    dispatch(tr: Transaction) {
      v.state = v.state.apply(tr);
    },
    select(from: number, to = from) {
      v.dispatch(v.state.tr.setSelection(TextSelection.create(v.state.doc, from, to)));
    },
    json: () => v.state.doc.toJSON(),
  };
  return v;
}

const image = () => [schema.nodes.managedImage!.create({ assetId: HASH, width: 280, alt: 'Immagine' }), schema.nodes.paragraph!.create()];

describe('paste ranges', () => {
  it('follow edits made before the range and replace it as one undo step', () => {
    const v = view();
    v.select(7, 11); // "beta"
    recordPaste(v, 'p1');
    v.select(1);
    v.dispatch(v.state.tr.insertText('>> '));
    expect(pasteRange(v.state, 'p1')).toEqual({ from: 10, to: 14, lost: false });
    expect(replacePaste(v, 'p1', image())).toBe('done');
    expect(pasteRange(v.state, 'p1')).toBeUndefined();
    expect(v.json()).toEqual(
      doc(
        p(text('>> alpha ')),
        { type: 'managedImage', attrs: { assetId: HASH, width: 280, alt: 'Immagine' } },
        { type: 'paragraph' },
      ),
    );
    undo(v.state, v.dispatch);
    expect(v.json()).toEqual(doc(p(text('>> alpha beta'))));
    redo(v.state, v.dispatch);
    expect(v.json().content[1].type).toBe('managedImage');
  });

  it('keep a collapsed range behind text typed at the same place', () => {
    const v = view();
    v.select(6);
    recordPaste(v, 'p1');
    v.dispatch(v.state.tr.insertText('!'));
    expect(pasteRange(v.state, 'p1')).toEqual({ from: 7, to: 7, lost: false });
  });

  it('are lost when the text around them is replaced, and the paste is refused', () => {
    const v = view();
    v.select(3, 5);
    recordPaste(v, 'p1');
    v.dispatch(v.state.tr.replaceWith(0, v.state.doc.content.size, schema.nodes.paragraph!.create(null, schema.text('nuovo'))));
    expect(pasteRange(v.state, 'p1')?.lost).toBe(true);
    expect(replacePaste(v, 'p1', image())).toBe('lost');
    expect(v.json()).toEqual(doc(p(text('nuovo'))));
  });

  it('refuse unknown or forgotten ids and empty replacements', () => {
    const v = view();
    expect(replacePaste(v, 'nope', image())).toBe('lost');
    v.select(2);
    recordPaste(v, 'p1');
    recordPaste(v, 'p2');
    forgetPaste(v, 'p1');
    expect(replacePaste(v, 'p1', image())).toBe('lost');
    expect(replacePaste(v, 'p2', [])).toBe('refused');
    expect(v.json()).toEqual(doc(p(text('alpha beta'))));
  });
});
