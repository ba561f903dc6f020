// The hover preview of an anchor's bubble: where the tooltip goes and the text it shows.
import type { Point, RichNode } from '../notebook/types';
import type { ScreenRect } from './lines';

export const PREVIEW_WIDTH_ROOM = 310;
export const PREVIEW_RISE = 125;
export const PREVIEW_CHARACTERS = 150;

/** The preview's heading: "click to open" only while a click on the anchor would open the bubble. */
export function previewKind(bubbleOpen: boolean): string {
  return bubbleOpen ? 'APPROFONDIMENTO' : 'APPROFONDIMENTO · CLIC PER APRIRE';
}

/** x = min(anchor left, window width − 310), y = max(8, anchor top − 125). */
export function previewPlacement(anchor: Pick<ScreenRect, 'left' | 'top'>, windowWidth: number): Point {
  return { x: Math.min(anchor.left, windowWidth - PREVIEW_WIDTH_ROOM), y: Math.max(8, anchor.top - PREVIEW_RISE) };
}

function collectText(node: RichNode | undefined, runs: string[]): void {
  if (!node || typeof node !== 'object') return;
  if (node.type === 'text' && typeof node.text === 'string') runs.push(node.text);
  if (Array.isArray(node.content)) for (const child of node.content) collectText(child, runs);
}

/** The first 150 characters of a rich text, its text runs joined by spaces. */
export function previewText(content: RichNode): string {
  const runs: string[] = [];
  collectText(content, runs);
  return Array.from(runs.join(' ')).slice(0, PREVIEW_CHARACTERS).join('');
}
