import { afterEach, describe, expect, it } from 'vitest';
import { choose, closeMenu, menuFromEvent, menuKey, menuStore, nextEnabled, openMenu, placeMenu, type MenuEntry } from './contextMenu';

const entry = (id: string, extra: Partial<MenuEntry> = {}, log: string[] = []): MenuEntry => ({
  id,
  label: id,
  run: () => log.push(id),
  ...extra,
});

describe('context menus', () => {
  afterEach(() => closeMenu());

  it('one menu at a time; a chosen entry closes the menu before it runs', () => {
    const log: string[] = [];
    let openWhileRunning: unknown = 'not run';
    const second = entry('b', { run: () => (openWhileRunning = menuStore.current()) }, log);
    openMenu({ x: 1, y: 2, label: 'uno', entries: [entry('a', {}, log)] });
    openMenu({ x: 3, y: 4, label: 'due', entries: [second] });
    expect(menuStore.current()?.label).toBe('due');
    choose(second);
    expect(openWhileRunning).toBeNull();
    expect(menuStore.current()).toBeNull();
  });

  it('a disabled entry does nothing and a menu without entries never opens', () => {
    const log: string[] = [];
    openMenu({ x: 0, y: 0, label: 'm', entries: [entry('a', { disabled: true }, log)] });
    choose(menuStore.current()!.entries[0]!);
    expect(log).toEqual([]);
    expect(menuStore.current()).not.toBeNull();
    closeMenu();
    openMenu({ x: 0, y: 0, label: 'vuoto', entries: [] });
    expect(menuStore.current()).toBeNull();
  });

  it('opens at the pointer of a contextmenu event and keeps the browser menu away', () => {
    const calls: string[] = [];
    menuFromEvent(
      { clientX: 40, clientY: 50, currentTarget: null, preventDefault: () => calls.push('prevent'), stopPropagation: () => calls.push('stop') },
      'Canvas',
      [entry('a')],
    );
    expect(calls).toEqual(['prevent', 'stop']);
    expect(menuStore.current()).toMatchObject({ x: 40, y: 50, label: 'Canvas' });
  });

  it.each<[string, number, 1 | -1, number]>([
    ['down from before the first', -1, 1, 0],
    ['down skips a disabled entry', 0, 1, 2],
    ['down wraps to the top', 3, 1, 0],
    ['up skips a disabled entry', 2, -1, 0],
    ['up wraps to the bottom', 0, -1, 3],
  ])('moves %s', (_name, from, direction, to) => {
    const entries = [entry('a'), entry('b', { disabled: true }), entry('c'), entry('d')];
    expect(nextEnabled(entries, from, direction)).toBe(to);
  });

  it('has no entry to move to when every entry is disabled', () => {
    expect(nextEnabled([entry('a', { disabled: true })], -1, 1)).toBe(-1);
  });

  it.each<[string, { x: number; y: number }, { x: number; y: number }]>([
    ['where it was opened when it fits', { x: 100, y: 100 }, { x: 100, y: 100 }],
    ['left of the pointer at the right edge', { x: 850, y: 100 }, { x: 692, y: 100 }],
    ['above at the bottom edge', { x: 100, y: 600 }, { x: 100, y: 442 }],
    ['inside the margin in a window smaller than the menu', { x: 5, y: 5 }, { x: 5, y: 5 }],
  ])('is placed %s', (_name, at, expected) => {
    expect(placeMenu(at, { width: 200, height: 200 }, { width: 900, height: 650 })).toEqual(expected);
  });

  it.each<[string, Parameters<typeof menuKey>[0], boolean]>([
    ['the menu key', { key: 'ContextMenu', shiftKey: false, ctrlKey: false, altKey: false, metaKey: false }, true],
    ['Shift+F10', { key: 'F10', shiftKey: true, ctrlKey: false, altKey: false, metaKey: false }, true],
    ['F10 alone', { key: 'F10', shiftKey: false, ctrlKey: false, altKey: false, metaKey: false }, false],
    ['Ctrl+Shift+F10', { key: 'F10', shiftKey: true, ctrlKey: true, altKey: false, metaKey: false }, false],
  ])('%s asks for a menu: %s', (_name, event, expected) => {
    expect(menuKey(event)).toBe(expected);
  });
});
