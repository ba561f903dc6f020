// The narrow-window tools menu: at most 760 px wide, the canvas tools collapse behind "⋯". Its
// keyboard rules as pure decisions, so the view only moves the focus where they say.

export const NARROW_QUERY = '(max-width: 760px)';

export type MenuStep =
  /** Open the menu and focus its first enabled command. */
  | 'open-first'
  /** Close the menu and give the focus back to the "⋯" button. */
  | 'close-to-button'
  | null;

/** A key on the "⋯" button: ArrowDown or Tab (without Shift) opens the menu at its first command. */
export function buttonKey(key: string, shift: boolean): MenuStep {
  if (key === 'ArrowDown' || (key === 'Tab' && !shift)) return 'open-first';
  return null;
}

/** A key inside the open menu: Escape anywhere, and Shift+Tab from the first command, go back to the button. */
export function menuKey(key: string, shift: boolean, onFirst: boolean): MenuStep {
  if (key === 'Escape') return 'close-to-button';
  if (key === 'Tab' && shift && onFirst) return 'close-to-button';
  return null;
}

/** The first command that can take the focus. */
export function firstEnabled<T extends { disabled: boolean }>(commands: readonly T[]): T | undefined {
  return commands.find((command) => !command.disabled);
}
