// The editor's JSON in the form the notebook stores: attributes the stored form leaves out are
// dropped (an anchor without snapshot carries none), everything else is kept as the editor wrote it.
import type { JSONContent } from '@tiptap/core';
import type { RichMark, RichNode } from '../notebook/types';

export function storedForm(node: JSONContent): RichNode {
  const out: RichNode = { type: node.type ?? 'paragraph' };
  if (node.attrs) {
    const attrs = { ...node.attrs };
    if (node.type === 'inlineAnchor' && (attrs.snapshot === null || attrs.snapshot === undefined)) delete attrs.snapshot;
    out.attrs = attrs;
  }
  if (node.marks && node.marks.length > 0) {
    out.marks = node.marks.map((mark): RichMark => (mark.attrs ? { type: mark.type, attrs: { ...mark.attrs } } : { type: mark.type }));
  }
  if (node.text !== undefined) out.text = node.text;
  if (node.content) out.content = node.content.map(storedForm);
  return out;
}
