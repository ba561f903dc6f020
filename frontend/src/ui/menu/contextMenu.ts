// The application's own context menus: one menu open at a time, described as plain entries by
// whoever opens it (a card, an image, a tree row, the canvas background). Opening from a pointer
// event puts the menu at the pointer; from the keyboard (Shift+F10, the menu key) at the focused
// element. Any view can add its entries: a menu is a list, not a component.
//
//   openMenu({ x, y, label, entries })   shows a menu; returns focus to `returnFocus` on close
//   menuFromEvent(event, label, entries) the same from a contextmenu event, which it prevents
//   closeMenu()                          closes the open menu (a chosen entry closes it first)

/** One line of a menu. */
export interface MenuEntry {
  /** Stable within its menu; used as the element's key and in tests. */
  id: string;
  label: string;
  run(): void;
  disabled?: boolean;
  /** Shown as a destructive action (delete). */
  danger?: boolean;
  /** A divider is drawn above this entry. */
  separatorBefore?: boolean;
  /** The key that does the same from anywhere, shown beside the label ("Ctrl+0"). */
  shortcut?: string;
}

export interface MenuRequest {
  /** Where the menu's top-left corner goes, in window pixels (moved inside the window if needed). */
  x: number;
  y: number;
  /** The menu's accessible name ("Blocco di testo", "Immagine"…). */
  label: string;
  entries: readonly MenuEntry[];
  /** Gets the focus back when the menu closes without moving it elsewhere. */
  returnFocus?: HTMLElement | null;
}

let current: MenuRequest | null = null;
const listeners = new Set<() => void>();

function changed(): void {
  for (const listener of [...listeners]) listener();
}

export const menuStore = {
  subscribe(listener: () => void): () => void {
    listeners.add(listener);
    return () => listeners.delete(listener);
  },
  current(): MenuRequest | null {
    return current;
  },
};

/** Shows a menu (replacing any open one); nothing opens without an entry. */
export function openMenu(request: MenuRequest): void {
  if (request.entries.length === 0) return;
  current = request;
  changed();
}

export function closeMenu(): void {
  if (current === null) return;
  current = null;
  changed();
}

/** Runs an entry: the menu closes first, so the entry may open a dialog or another menu. */
export function choose(entry: MenuEntry): void {
  if (entry.disabled) return;
  closeMenu();
  entry.run();
}

interface PointerLike {
  clientX: number;
  clientY: number;
  currentTarget: EventTarget | null;
  preventDefault(): void;
  stopPropagation(): void;
}

/** Opens a menu for a contextmenu event, at its pointer, and keeps the browser's menu away. */
export function menuFromEvent(event: PointerLike, label: string, entries: readonly MenuEntry[]): void {
  event.preventDefault();
  event.stopPropagation();
  // The focus goes back to where it was when the menu opened (outside a page: nowhere).
  const focused = typeof document === 'undefined' ? null : (document.activeElement as HTMLElement | null);
  openMenu({ x: event.clientX, y: event.clientY, label, entries, returnFocus: focused });
}

/** The next enabled entry from `index` in `direction` (wrapping), or -1 when none is enabled. */
export function nextEnabled(entries: readonly MenuEntry[], index: number, direction: 1 | -1): number {
  const count = entries.length;
  for (let step = 1; step <= count; step += 1) {
    const candidate = (((index + direction * step) % count) + count) % count;
    if (!entries[candidate]!.disabled) return candidate;
  }
  return -1;
}

/** Where a menu of `size` opened at `at` goes so that it stays inside the window (8 px margin). */
export function placeMenu(
  at: { x: number; y: number },
  size: { width: number; height: number },
  window: { width: number; height: number },
): { x: number; y: number } {
  const margin = 8;
  const x = at.x + size.width + margin > window.width ? Math.max(margin, window.width - size.width - margin) : at.x;
  const y = at.y + size.height + margin > window.height ? Math.max(margin, window.height - size.height - margin) : at.y;
  return { x, y };
}

/** Whether a key press asks for the focused element's menu (Shift+F10 or the menu key). */
export function menuKey(event: { key: string; shiftKey: boolean; ctrlKey: boolean; altKey: boolean; metaKey: boolean }): boolean {
  if (event.ctrlKey || event.altKey || event.metaKey) return false;
  return event.key === 'ContextMenu' || (event.key === 'F10' && event.shiftKey);
}
