import { describe, expect, it } from 'vitest';
import { fitNodes, height, roomAt } from './pasteFit';
import type { RichNode } from '../notebook/types';

const paragraph = (value: string): RichNode => ({ type: 'paragraph', content: [{ type: 'text', text: value }] });

/** A bullet list nested `levels` deep, one item per level, its line named after the level. */
function nestedList(levels: number, level = 1): RichNode {
  const item: RichNode = { type: 'listItem', content: [paragraph(`voce ${level}`)] };
  if (level < levels) item.content!.push(nestedList(levels, level + 1));
  return { type: 'bulletList', content: [item] };
}

function nestedQuote(levels: number, level = 1): RichNode {
  return { type: 'blockquote', content: [paragraph(`citazione ${level}`), ...(level < levels ? [nestedQuote(levels, level + 1)] : [])] };
}

function texts(nodes: RichNode[]): string[] {
  const out: string[] = [];
  const walk = (node: RichNode) => {
    if (node.type === 'text') out.push(node.text!);
    node.content?.forEach(walk);
  };
  nodes.forEach(walk);
  return out;
}

describe('fitting a paste to the nesting left', () => {
  it('keeps what fits untouched', () => {
    const nodes = [nestedList(3), paragraph('fine')];
    expect(fitNodes(nodes, 20)).toBe(nodes);
  });

  it.each([
    ['a list 300 deep', [nestedList(300)]],
    ['a quote 300 deep', [nestedQuote(300)]],
    ['a list inside quotes inside a list', [{ type: 'bulletList', content: [{ type: 'listItem', content: [paragraph('a'), nestedQuote(60)] }] }, nestedList(50)]],
  ] as [string, RichNode[]][])('flattens %s below the room, keeping every line in order', (_name, nodes) => {
    for (const room of [36, 10, 4, 2]) {
      const fitted = fitNodes(nodes, room);
      expect(Math.max(...fitted.map(height))).toBeLessThanOrEqual(room);
      expect(texts(fitted)).toEqual(texts(nodes));
    }
  });

  it('keeps as many list levels as fit and turns the levels below into paragraphs of the last item', () => {
    const shape = (node: RichNode): string =>
      node.type === 'text' ? 't' : `${node.type}(${(node.content ?? []).map(shape).join(',')})`;
    const [list] = fitNodes([nestedList(5)], 8);
    // Each list level takes two levels (list and item), a line two more (paragraph and text).
    expect(shape(list!)).toBe(
      'bulletList(listItem(paragraph(t),bulletList(listItem(paragraph(t),bulletList(listItem(paragraph(t),paragraph(t),paragraph(t)))))))',
    );
  });

  it('leaves room for the wrapping a paste may get where it lands', () => {
    expect(roomAt(1, 40)).toBe(36);
    expect(roomAt(39, 40)).toBe(1);
  });
});
