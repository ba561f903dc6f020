// The start-up sequence: which archive would open, whether to ask first, and which screen shows.
import type { CommandHost } from '../repository/repository';
import type { KeyValueStorage } from '../i18n/i18n';
import { messageOf } from '../i18n/display';
import { UNLOCK_CANCELLED, type NotebookSession, type SessionSnapshot } from '../shell/session';
import { reopenLastArchive } from './preferences';

export type Screen = 'load-error' | 'startup' | 'opening' | 'editor';

export interface StartupState {
  /** The archive offered on the start-up screen, or null. */
  path: string | null;
  /** A failure before any load (the start-up question itself). */
  error: string | null;
}

export class StartupController {
  private state: StartupState = { path: null, error: null };
  private readonly listeners = new Set<() => void>();

  constructor(
    private readonly host: CommandHost,
    private readonly session: NotebookSession,
    private readonly native: boolean,
    private readonly storage: KeyValueStorage | undefined,
  ) {}

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  snapshot(): StartupState {
    return this.state;
  }

  /**
   * On mount: ask which archive would open; offer it unless the user chose to reopen it silently.
   * `launched` opens a file the desktop handed over instead; the usual start follows only when
   * that open did not happen (cancelled, refused), with the question if there is one.
   */
  async begin(launched?: () => Promise<void>): Promise<void> {
    let path: string | null = null;
    if (this.native) {
      try {
        const answer = await this.host.invoke<string | null>('startup_archive');
        path = typeof answer === 'string' && answer !== '' ? answer : null;
      } catch (error) {
        this.set({ path: null, error: messageOf(error) });
        return;
      }
    }
    if (launched !== undefined) {
      // The question stays underneath while the handed file opens; opening it answers it.
      this.set({ path: path ?? '', error: null });
      await launched();
      if (this.session.snapshot().workspace !== null) return;
      if (path === null) this.set({ path: null, error: null });
    }
    if (path !== null && !reopenLastArchive(this.storage)) {
      this.set({ path, error: null });
      return;
    }
    await this.load();
  }

  /** Loads the archive ("Continua con l’ultimo archivio" too); ignored while an operation runs. */
  async load(): Promise<void> {
    const before = this.session.snapshot();
    if (before.busy || before.exit.phase !== 'idle') return;
    await this.session.load();
    const after = this.session.snapshot();
    if (after.workspace !== null && after.loadError === null) {
      this.set({ path: null, error: null });
    } else if (after.loadError === UNLOCK_CANCELLED) {
      // A cancelled unlock goes back to the question, not to the error screen.
      this.set({ path: this.state.path ?? after.info?.path ?? '', error: null });
    }
  }

  /** Another archive was activated from the start-up screen: the question is answered. */
  answered(): void {
    if (this.state.path !== null || this.state.error !== null) this.set({ path: null, error: null });
  }

  private set(state: StartupState): void {
    this.state = state;
    for (const listener of [...this.listeners]) listener();
  }
}

/** The screen shown, in order of precedence. */
export function screenOf(startup: StartupState, session: SessionSnapshot): Screen {
  if (startup.error !== null) return 'load-error';
  const cancelled = session.loadError === UNLOCK_CANCELLED && startup.path !== null;
  if (session.loadError !== null && !cancelled) return 'load-error';
  if (session.workspace === null && startup.path !== null) return 'startup';
  if (session.workspace === null) return 'opening';
  return 'editor';
}
