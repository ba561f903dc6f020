// Small lessons for the canvas tests, built like the data they stand for.
import type { Block, Bubble, Lesson, RichNode } from '../notebook/types';

export const text = (value: string): RichNode => ({ type: 'text', text: value });
export const anchor = (id: string, bubbleId: string, snapshot?: unknown): RichNode =>
  snapshot === undefined
    ? { type: 'inlineAnchor', attrs: { id, bubbleId } }
    : { type: 'inlineAnchor', attrs: { id, bubbleId, snapshot } };
export const p = (...content: RichNode[]): RichNode => ({ type: 'paragraph', content });
export const doc = (...content: RichNode[]): RichNode => ({ type: 'doc', content });

export function block(id: string, content: RichNode = doc(p(text('testo'))), extra: Partial<Block> = {}): Block {
  return { id, title: 'Blocco', position: { x: 0, y: 0 }, width: 520, content, ...extra };
}

export function bubble(id: string, extra: Partial<Bubble> = {}): Bubble {
  return {
    id,
    title: `Titolo ${id}`,
    content: doc(p(text(`Spiegazione ${id}`))),
    position: { x: 740, y: 160 },
    width: 340,
    height: 270,
    open: true,
    ...extra,
  };
}

export function lesson(blocks: Block[], bubbles: Bubble[] = []): Lesson {
  return {
    version: 1,
    id: 'lesson',
    title: 'Lezione',
    blocks,
    bubbles: Object.fromEntries(bubbles.map((item) => [item.id, item])),
    images: [],
    viewport: { x: 0, y: 0, zoom: 1 },
    showLines: true,
  };
}
