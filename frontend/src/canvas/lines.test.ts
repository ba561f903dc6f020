import { describe, expect, it } from 'vitest';
import { anchorCentre, computeLines, curvePath, sameLines } from './lines';
import { previewPlacement, previewText } from './preview';
import { bubble, doc, p, text } from './fixtures';

describe('connection lines', () => {
  it('converts an anchor centre to world coordinates through the layer origin and zoom', () => {
    expect(anchorCentre({ left: 210, top: 95, width: 10, height: 10 }, { x: 15, y: -50 }, 0.5)).toEqual({ x: 400, y: 300 });
  });

  it('joins each rendered anchor to its open bubble at (x, y + 24) and skips closed or missing ones', () => {
    const bubbles = { u1: bubble('u1', { position: { x: 800, y: 100 } }), u2: bubble('u2', { open: false }) };
    const rect = { left: 100, top: 100, width: 8, height: 8 };
    const lines = computeLines(
      [
        { key: 'a1', bubbleId: 'u1', rect },
        { key: 'a2', bubbleId: 'u2', rect },
        { key: 'a3', bubbleId: 'gone', rect },
        { key: 'a4', bubbleId: 'constructor', rect },
      ],
      bubbles,
      { x: 0, y: 0 },
      1,
    );
    expect(lines).toEqual([{ key: 'a1', bubbleId: 'u1', from: { x: 104, y: 104 }, to: { x: 800, y: 124 } }]);
    expect(sameLines(lines, [{ ...lines[0]!, from: { x: 104.01, y: 104 } }])).toBe(true);
    expect(sameLines(lines, [{ ...lines[0]!, to: { x: 801, y: 124 } }])).toBe(false);
    expect(sameLines(lines, [])).toBe(false);
  });

  it('draws a cubic curve with control points 90 px right of the start and 90 px left of the end', () => {
    expect(curvePath({ x: 10, y: 20 }, { x: 300, y: 400 })).toBe('M 10 20 C 100 20, 210 400, 300 400');
  });
});

describe('hover preview', () => {
  it.each([
    [{ left: 100, top: 400 }, 1200, { x: 100, y: 275 }],
    [{ left: 1100, top: 400 }, 1200, { x: 890, y: 275 }],
    [{ left: 50, top: 60 }, 1200, { x: 50, y: 8 }],
  ])('places the tooltip for an anchor at %o', (anchorRect, windowWidth, expected) => {
    expect(previewPlacement(anchorRect, windowWidth)).toEqual(expected);
  });

  it('shows the first 150 characters of the text runs joined by spaces', () => {
    expect(previewText(doc(p(text('Uno'), text('due')), p(text('tre'))))).toBe('Uno due tre');
    const long = previewText(doc(p(text('é'.repeat(149) + '😀xyz'))));
    expect(Array.from(long)).toHaveLength(150);
    expect(long.endsWith('😀')).toBe(true);
    expect(previewText(doc(p()))).toBe('');
  });
});
