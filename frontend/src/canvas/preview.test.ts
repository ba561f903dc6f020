import { describe, expect, it } from 'vitest';
import { CATALOGS } from '../i18n/catalogs';
import { previewKind, previewPlacement, previewText } from './preview';

describe('hover preview', () => {
  it('offers "click to open" only for a closed bubble, in every language', () => {
    expect(previewKind(false)).toBe('APPROFONDIMENTO · CLIC PER APRIRE');
    expect(previewKind(true)).toBe('APPROFONDIMENTO');
    for (const [language, catalog] of Object.entries(CATALOGS)) {
      const closed = catalog[previewKind(false)] ?? '';
      const open = catalog[previewKind(true)] ?? '';
      expect(closed, language).toBeTruthy();
      expect(open, language).toBeTruthy();
      expect(closed.startsWith(open) && closed !== open, `${language}: ${open} / ${closed}`).toBe(true);
    }
  });

  it('stays inside the window on the right and at the top', () => {
    const cases = [
      { anchor: { left: 100, top: 400 }, width: 1280, expected: { x: 100, y: 275 } },
      { anchor: { left: 1200, top: 400 }, width: 1280, expected: { x: 970, y: 275 } },
      { anchor: { left: 100, top: 30 }, width: 1280, expected: { x: 100, y: 8 } },
    ];
    for (const { anchor, width, expected } of cases) expect(previewPlacement(anchor, width)).toEqual(expected);
  });

  it('shows the first 150 characters of the text runs', () => {
    const long = 'x'.repeat(200);
    const content = { type: 'doc', content: [{ type: 'paragraph', content: [{ type: 'text', text: 'Uno' }, { type: 'text', text: long }] }] };
    expect(previewText(content)).toBe(`Uno ${'x'.repeat(146)}`);
  });
});
