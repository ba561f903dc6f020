// A plain-text view of a text block for the simple editor: one line per top-level node. Lines the
// user did not touch keep their original node, so headings, marks and inline anchors survive any
// edit made elsewhere in the block.
import type { RichNode } from './types';

export function nodeText(node: RichNode): string {
  if (node.type === 'text') return node.text ?? '';
  if (node.type === 'hardBreak') return ' ';
  return (node.content ?? []).map(nodeText).join('');
}

export function blockLines(doc: RichNode): string[] {
  return (doc.content ?? []).map((node) => nodeText(node).replace(/\n/g, ' '));
}

export function blockText(doc: RichNode): string {
  return blockLines(doc).join('\n');
}

export function docFromText(text: string, previous: RichNode): RichNode {
  const originals = (previous.content ?? []).map((node) => ({ node, line: nodeText(node).replace(/\n/g, ' '), used: false }));
  const content = text.split('\n').map((line): RichNode => {
    const kept = originals.find((original) => !original.used && original.line === line);
    if (kept) {
      kept.used = true;
      return kept.node;
    }
    return line === '' ? { type: 'paragraph', content: [] } : { type: 'paragraph', content: [{ type: 'text', text: line }] };
  });
  return { type: 'doc', content };
}
