import { describe, expect, it } from 'vitest';
import { dismisses, type PageEvent } from './searchDismiss';

// A node stands in for an element: it "is inside" the containers named in `inside`.
const node = (...inside: string[]) => ({
  inside,
  closest: (selector: string) => (selector === '[aria-modal="true"]' && inside.includes('modal') ? {} : null),
});
const inSearch = (target: unknown) => (target as { inside?: string[] } | null)?.inside?.includes('search') === true;

describe('search results give way', () => {
  it.each([
    ['a press on the canvas', { type: 'pointerdown', target: node('canvas') }, false, true],
    ['a press on the tree', { type: 'pointerdown', target: node('tree') }, false, true],
    ['a press on a hit or the field', { type: 'pointerdown', target: node('search') }, false, false],
    ['a press inside a confirmation', { type: 'pointerdown', target: node('modal') }, true, false],
    ['a press on the window itself', { type: 'pointerdown', target: null }, false, true],
    ['Escape on the canvas', { type: 'keydown', key: 'Escape', target: node('canvas') }, false, true],
    ['Escape on a tree row', { type: 'keydown', key: 'Escape', target: node('tree') }, false, true],
    ['Escape in the field (it closes the search itself)', { type: 'keydown', key: 'Escape', target: node('search') }, false, false],
    ['Escape that ends a composition', { type: 'keydown', key: 'Escape', isComposing: true, target: node('canvas') }, false, false],
    ['Escape answered by a confirmation', { type: 'keydown', key: 'Escape', target: node('modal') }, true, false],
    ['Escape while a confirmation is open elsewhere', { type: 'keydown', key: 'Escape', target: node('canvas') }, true, false],
    ['another key on the canvas', { type: 'keydown', key: 'a', target: node('canvas') }, false, false],
    ['a focus change', { type: 'focusin', target: node('canvas') }, false, false],
  ] as const)('%s', (_name, event, modalOpen, expected) => {
    expect(dismisses(event as PageEvent, inSearch, modalOpen)).toBe(expected);
  });
});
