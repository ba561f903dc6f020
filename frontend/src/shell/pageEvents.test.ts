import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installPageEvents, type PageEnvironment } from './pageEvents';
import { NotebookSession, STATUS_SAVED, type Timers } from './session';
import type { FocusTarget } from './keyboard';
import { FakeHost, settle } from '../testing/fakeHost';
import { notebook } from '../testing/notebooks';
import { starterNotebook } from '../notebook/starter';
import type { Workspace } from '../notebook/types';

// Runs on the fake clock: `settle` plays every pending timer, so a check that nothing happened
// still holds however late it would have happened.
beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

/** Stands for a text field: the only target whose context menu is left to the browser. */
const editableField = new EventTarget();

/** Timers that never fire by themselves: only the page events may save in these tests. */
const frozen: Timers = { set: () => 0, clear: () => undefined };

class FakeDocument extends EventTarget {
  visibilityState = 'visible';
}

async function setup(native = true) {
  const host = new FakeHost();
  host.on('load_workspace', () => ({ raw: JSON.stringify(notebook(1)), session: 's1', info: { kind: 'sqlite' } }));
  const session = new NotebookSession({ host, starter: () => starterNotebook((k) => k), timers: frozen });
  await session.load();
  const window = new EventTarget();
  const document = new FakeDocument();
  const where = { shown: true, dialog: false, target: 'other' as FocusTarget };
  const applied: string[] = [];
  const env: PageEnvironment = {
    window,
    document,
    native,
    editorShown: () => where.shown,
    focus: () => ({ dialog: where.dialog, target: where.target }),
    editableTarget: (target) => target === editableField,
    applyNow: (change) => {
      applied.push('now');
      change();
    },
  };
  const remove = installPageEvents(session, env);
  return { host, session, window, document, where, applied, remove };
}

/** A key press as the browser delivers it; answers whether a listener prevented it. */
function key(
  target: EventTarget,
  key: string,
  mods: { ctrl?: boolean; shift?: boolean; alt?: boolean; repeat?: boolean } = {},
) {
  const event = Object.assign(new Event('keydown', { cancelable: true }), {
    key,
    ctrlKey: mods.ctrl ?? false,
    metaKey: false,
    shiftKey: mods.shift ?? false,
    altKey: mods.alt ?? false,
    repeat: mods.repeat ?? false,
    isComposing: false,
  });
  target.dispatchEvent(event);
  return event.defaultPrevented;
}

const retitle = (title: string) => (w: Workspace) => ({ ...w, title });

describe('page events that save', () => {
  it('Ctrl+S saves at once, and only while the editor is shown and nothing else runs', async () => {
    const { host, session, window, where } = await setup();
    session.update(retitle('Subito'));
    expect(key(window, 's', { ctrl: true })).toBe(true);
    await settle();
    expect(host.called('save_workspace')).toHaveLength(1);
    expect(session.snapshot().status).toBe(STATUS_SAVED);

    session.update(retitle('Dopo'));
    where.dialog = true;
    expect(key(window, 's', { ctrl: true })).toBe(false);
    where.dialog = false;
    where.shown = false;
    expect(key(window, 's', { ctrl: true })).toBe(false);
    await settle();
    expect(host.called('save_workspace')).toHaveLength(1);
    expect(session.snapshot().dirty).toBe(true);
  });

  it('a hidden page saves pending changes, but not while a close is under way', async () => {
    const { host, session, document } = await setup();
    document.visibilityState = 'hidden';
    document.dispatchEvent(new Event('visibilitychange'));
    await settle();
    expect(host.called('save_workspace')).toHaveLength(0); // nothing pending

    session.update(retitle('Nascosta'));
    document.dispatchEvent(new Event('visibilitychange'));
    await settle();
    expect(host.called('save_workspace')).toHaveLength(1);
    expect(session.snapshot().dirty).toBe(false);

    host.hold('exit_after_save');
    session.update(retitle('In chiusura'));
    void session.exit.request();
    await settle();
    const saves = host.called('save_workspace').length;
    document.dispatchEvent(new Event('visibilitychange'));
    await settle();
    expect(host.called('save_workspace')).toHaveLength(saves);
  });

  it.each([
    [true, true],
    [false, false],
  ])('an unload with pending changes saves them; inside the application (%s) it is also refused', async (native, refused) => {
    const { host, session, window } = await setup(native);
    const unload = () => {
      const event = new Event('beforeunload', { cancelable: true });
      window.dispatchEvent(event);
      return event.defaultPrevented;
    };
    expect(unload()).toBe(false);
    session.update(retitle('Prima di ricaricare'));
    expect(unload()).toBe(refused);
    await settle();
    expect(host.called('save_workspace')).toHaveLength(1);
  });
});

describe('the page never leaves itself', () => {
  it.each<[string, string, { ctrl?: boolean; shift?: boolean; alt?: boolean }, boolean]>([
    ['F5', 'F5', {}, true],
    ['Ctrl+F5', 'F5', { ctrl: true }, true],
    ['Ctrl+R', 'r', { ctrl: true }, true],
    ['Ctrl+Shift+R', 'R', { ctrl: true, shift: true }, true],
    ['Alt+Left', 'ArrowLeft', { alt: true }, true],
    ['Alt+Right', 'ArrowRight', { alt: true }, true],
    ['Alt+Home', 'Home', { alt: true }, true],
    ['the back key', 'BrowserBack', {}, true],
    ['the forward key', 'BrowserForward', {}, true],
    ['the refresh key', 'BrowserRefresh', {}, true],
    ['typing r', 'r', {}, false],
    ['Shift+R', 'R', { shift: true }, false],
    ['Left', 'ArrowLeft', {}, false],
    ['Ctrl+Left (word move)', 'ArrowLeft', { ctrl: true }, false],
    ['Shift+Left (selection)', 'ArrowLeft', { shift: true }, false],
    ['Backspace', 'Backspace', {}, false],
  ])('%s is kept from the browser: %s', async (_name, name, mods, kept) => {
    const { window } = await setup();
    expect(key(window, name, mods)).toBe(kept);
  });

  it('the browser context menu is refused everywhere except in text fields and where a menu of ours took it', async () => {
    const { window } = await setup();
    // The event as it reaches the window after bubbling up from `target`.
    const menu = (target: EventTarget, answered = false) => {
      const event = new Event('contextmenu', { cancelable: true });
      if (answered) event.preventDefault();
      Object.defineProperty(event, 'target', { value: target });
      window.dispatchEvent(event);
      return event.defaultPrevented;
    };
    expect(menu(new EventTarget())).toBe(true);
    expect(menu(editableField)).toBe(false);
    // A menu of ours answered first (a card's text, say): it stays answered.
    expect(menu(editableField, true)).toBe(true);
  });
});

describe('focus mode', () => {
  it('Ctrl+Shift+F toggles it, Escape leaves it, Ctrl+F leaves it before the search field answers', async () => {
    const { session, window, where, applied, remove } = await setup();
    expect(key(window, 'F', { ctrl: true, shift: true })).toBe(true);
    expect(session.snapshot().focusMode).toBe(true);
    // Held down, the shortcut does not flicker the layout.
    key(window, 'F', { ctrl: true, shift: true, repeat: true });
    expect(session.snapshot().focusMode).toBe(true);
    key(window, 'F', { ctrl: true, shift: true });
    expect(session.snapshot().focusMode).toBe(false);

    session.setFocusMode(true);
    where.target = 'field';
    expect(key(window, 'Escape')).toBe(false); // the focused field keeps its Escape
    expect(session.snapshot().focusMode).toBe(true);
    where.target = 'editable';
    expect(key(window, 'Escape')).toBe(true);
    expect(session.snapshot().focusMode).toBe(false);

    session.setFocusMode(true);
    where.target = 'other';
    // Left unprevented, so the search field still takes the same key.
    expect(key(window, 'f', { ctrl: true })).toBe(false);
    expect(applied).toEqual(['now']);
    expect(session.snapshot().focusMode).toBe(false);

    remove();
    key(window, 'F', { ctrl: true, shift: true });
    expect(session.snapshot().focusMode).toBe(false);
  });
});
