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
  // Each command with whether focus mode was still on when the view got it.
  const performed: string[] = [];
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
    perform: (command) => performed.push(session.snapshot().focusMode ? `${command} in focus mode` : command),
  };
  const remove = installPageEvents(session, env);
  return { host, session, window, document, where, applied, performed, remove };
}

/** A key press as the browser delivers it; answers whether a listener prevented it. */
function key(
  target: EventTarget,
  key: string,
  mods: { ctrl?: boolean; shift?: boolean; alt?: boolean; repeat?: boolean; code?: string } = {},
) {
  const event = Object.assign(new Event('keydown', { cancelable: true }), {
    key,
    ctrlKey: mods.ctrl ?? false,
    metaKey: false,
    shiftKey: mods.shift ?? false,
    altKey: mods.alt ?? false,
    repeat: mods.repeat ?? false,
    isComposing: false,
    code: mods.code ?? '',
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

describe('commands for the view on screen', () => {
  it.each<[string, string, { ctrl?: boolean; shift?: boolean; code?: string }, string | null]>([
    ['Ctrl+0', '0', { ctrl: true }, 'fit'],
    ['Ctrl+1', '1', { ctrl: true }, 'actual-size'],
    ['Ctrl+plus', '+', { ctrl: true, shift: true }, 'zoom-in'],
    ['Ctrl+=', '=', { ctrl: true }, 'zoom-in'],
    ['Ctrl+minus', '-', { ctrl: true }, 'zoom-out'],
    ['Ctrl+N', 'n', { ctrl: true }, 'new-lesson'],
    ['Ctrl+Shift+N', 'N', { ctrl: true, shift: true }, 'new-folder'],
    ['F1 (no Ctrl at all)', 'F1', {}, 'shortcuts'],
    ['Ctrl+/', '/', { ctrl: true }, 'shortcuts'],
    ['plain 0 (the focused canvas’s own key)', '0', {}, null],
    ['plain n (typing)', 'n', {}, null],
  ])('%s goes to the view, taken from the browser', async (_name, name, mods, command) => {
    const { window, performed } = await setup();
    expect(key(window, name, mods)).toBe(command !== null);
    expect(performed).toEqual(command === null ? [] : [command]);
  });

  it('nothing goes to the view over a dialog, and no creation in consultation', async () => {
    const { session, window, where, performed } = await setup();
    where.dialog = true;
    for (const [name, mods] of [['0', { ctrl: true }], ['n', { ctrl: true }], ['F1', {}]] as const) expect(key(window, name, mods)).toBe(false);
    where.dialog = false;
    session.setEditing(false);
    expect(key(window, 'n', { ctrl: true })).toBe(false);
    expect(key(window, '0', { ctrl: true })).toBe(true);
    expect(performed).toEqual(['fit']);
  });

  it('Ctrl+N in focus mode gives the sidebar back before the tree takes the new name', async () => {
    const { session, window, applied, performed } = await setup();
    session.setFocusMode(true);
    expect(key(window, 'n', { ctrl: true })).toBe(true);
    expect(applied).toEqual(['now']);
    expect(performed).toEqual(['new-lesson']);
    expect(session.snapshot().focusMode).toBe(false);
    // The view commands that only show leave focus mode alone.
    session.setFocusMode(true);
    key(window, '0', { ctrl: true });
    expect(performed).toEqual(['new-lesson', 'fit in focus mode']);
  });
});
