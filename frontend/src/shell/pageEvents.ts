// What the page as a whole listens to for the session: the shortcuts, the page being hidden and
// the page being unloaded. Each of them may save; none of them may lose a change.
import type { NotebookSession } from './session';
import type { ViewCommand } from './commands';
import { escapeLeavesFocusMode, navigationKey, shortcutAction, type FocusTarget, type ShellContext } from './keyboard';

export interface PageEnvironment {
  window: EventTarget;
  document: EventTarget & { readonly visibilityState: string };
  /** Inside the application (an unload while dirty is then refused, not only flushed). */
  native: boolean;
  /** The editor itself is on screen. */
  editorShown(): boolean;
  /** Whether a dialog is open or focused, and where the focus is. */
  focus(): { dialog: boolean; target: FocusTarget };
  /** Whether an event target is a text field or editable text (which keeps its editing menu). */
  editableTarget(target: EventTarget | null): boolean;
  /** Applies a focus-mode change before the current event goes on to its other listeners. */
  applyNow(change: () => void): void;
  /** Hands a command to the view on screen that answers it. */
  perform(command: ViewCommand): void;
}

/** Registers the listeners; the result removes them again. */
export function installPageEvents(session: NotebookSession, env: PageEnvironment): () => void {
  const context = (): ShellContext => {
    const now = session.snapshot();
    const { dialog, target } = env.focus();
    return {
      notebookShown: env.editorShown(),
      busy: now.busy,
      closing: now.exit.phase !== 'idle',
      dialog,
      focus: target,
      focusMode: now.focusMode,
      editing: now.editing,
    };
  };
  // Taken before any other handler, so an editor cannot swallow the save.
  const onKey = (event: Event) => {
    const key = event as KeyboardEvent;
    if ((key.altKey || key.ctrlKey || key.metaKey || key.key.length > 1) && navigationKey(key)) {
      event.preventDefault();
      return;
    }
    // Every shortcut but F1 needs Cmd or Ctrl: plain typing never pays for reading the page's focus.
    if (!key.ctrlKey && !key.metaKey && key.key !== 'F1') return;
    const action = shortcutAction(key, context());
    switch (action) {
      case 'save':
        event.preventDefault();
        void session.flush();
        break;
      case 'toggle-focus':
        event.preventDefault();
        session.setFocusMode(!session.snapshot().focusMode);
        break;
      case 'search':
        // Not prevented: the search field answers the same key once the sidebar is back on screen.
        env.applyNow(() => session.setFocusMode(false));
        break;
      case 'new-lesson':
      case 'new-folder':
        // The new item's name is typed in the tree: focus mode gives the sidebar back first.
        event.preventDefault();
        if (session.snapshot().focusMode) env.applyNow(() => session.setFocusMode(false));
        env.perform(action);
        break;
      case null:
        break;
      default:
        // Taken from the browser too (its page zoom, its help): the page is the whole application.
        event.preventDefault();
        env.perform(action);
    }
  };
  // Taken last, so that forms, menus and dialogs nearer the focus use Escape first.
  const onEscape = (event: Event) => {
    if ((event as KeyboardEvent).key !== 'Escape') return;
    if (!escapeLeavesFocusMode(event as KeyboardEvent, context())) return;
    event.preventDefault();
    session.setFocusMode(false);
  };
  const onHidden = () => {
    const now = session.snapshot();
    if (env.document.visibilityState === 'hidden' && now.dirty && !now.busy && now.exit.phase === 'idle') {
      void session.flush();
    }
  };
  // The browser's own menu (back, reload…) never shows: the application's menus take its place
  // where they are offered, and text fields keep their editing menu.
  const onContextMenu = (event: Event) => {
    if (event.defaultPrevented || env.editableTarget(event.target)) return;
    event.preventDefault();
  };
  const onUnload = (event: Event) => {
    if (!session.snapshot().dirty) return;
    void session.flush();
    if (env.native) event.preventDefault();
  };
  env.window.addEventListener('keydown', onKey, { capture: true });
  env.window.addEventListener('keydown', onEscape);
  env.document.addEventListener('visibilitychange', onHidden);
  env.window.addEventListener('beforeunload', onUnload);
  env.window.addEventListener('contextmenu', onContextMenu);
  return () => {
    env.window.removeEventListener('contextmenu', onContextMenu);
    env.window.removeEventListener('keydown', onKey, { capture: true });
    env.window.removeEventListener('keydown', onEscape);
    env.document.removeEventListener('visibilitychange', onHidden);
    env.window.removeEventListener('beforeunload', onUnload);
  };
}
