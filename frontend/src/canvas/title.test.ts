import { describe, expect, it } from 'vitest';
import { notebook } from '../testing/notebooks';
import { checkWorkspace } from '../notebook/check';
import { renameActiveLesson } from './title';

const STAMP = '2025-05-05T10:00:00.000Z';

describe('renaming the active lesson', () => {
  it('renames the lesson and its tree node together, so the notebook still passes the check', () => {
    const before = notebook(2);
    const after = renameActiveLesson(before, '  Nuovo nome ', STAMP);
    expect(after.title).toBe('Nuovo nome');
    const node = after.navigation!.nodes.find((item) => item.id === before.id)!;
    expect(node).toMatchObject({ title: 'Nuovo nome', updatedAt: STAMP });
    expect(after.navigation!.nodes.find((item) => item.id === 'l1')).toBe(before.navigation!.nodes[1]);
    expect(() => checkWorkspace(after)).not.toThrow();
  });

  it.each([
    ['a blank title', '   '],
    ['a title over 500 characters', 'x'.repeat(501)],
    ['the same title', 'Lezione 0'],
  ])('leaves the notebook unchanged for %s', (_name, title) => {
    const before = notebook(1);
    expect(renameActiveLesson(before, title, STAMP)).toBe(before);
  });
});
