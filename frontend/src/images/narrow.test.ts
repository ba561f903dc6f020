import { describe, expect, it } from 'vitest';
import { buttonKey, firstEnabled, menuKey } from './narrow';

describe('the narrow tools menu', () => {
  it.each([
    ['ArrowDown', false, 'open-first'],
    ['Tab', false, 'open-first'],
    ['Tab', true, null],
    ['Enter', false, null],
    ['ArrowUp', false, null],
  ])('on the button: %s (Shift %s)', (key, shift, expected) => {
    expect(buttonKey(key, shift)).toBe(expected);
  });

  it.each([
    ['Escape on any command', 'Escape', false, false, 'close-to-button'],
    ['Shift+Tab on the first command', 'Tab', true, true, 'close-to-button'],
    ['Shift+Tab on a later command', 'Tab', true, false, null],
    ['Tab on the first command', 'Tab', false, true, null],
    ['ArrowDown inside', 'ArrowDown', false, true, null],
  ])('%s', (_name, key, shift, onFirst, expected) => {
    expect(menuKey(key, shift, onFirst)).toBe(expected);
  });

  it('focuses the first enabled command', () => {
    const commands = [{ id: 'a', disabled: true }, { id: 'b', disabled: false }, { id: 'c', disabled: false }];
    expect(firstEnabled(commands)?.id).toBe('b');
    expect(firstEnabled([{ disabled: true }])).toBeUndefined();
  });
});
