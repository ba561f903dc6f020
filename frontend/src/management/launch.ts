// Archive files handed over by the desktop (a double-click in the file manager, a second start of
// the program): each is opened through the ordinary "open" flow — save first, lock, password —
// as soon as no other archive operation or close is under way. The native side keeps only the
// latest file, so requests that pile up while busy end in one open.
import type { CommandHost } from '../repository/repository';
import type { NotebookSession } from '../shell/session';
import type { ArchiveActions } from './archiveActions';

export const OPEN_FILE_EVENT = 'velmora-open-file';

export class LaunchedFiles {
  private waiting = false;
  private running: Promise<void> | null = null;
  private stopWatching: (() => void) | null = null;

  constructor(
    private readonly host: CommandHost,
    private readonly session: NotebookSession,
    private readonly actions: ArchiveActions,
  ) {}

  /** Whether a file was handed over before the page could listen (the program's own argument). */
  async pending(): Promise<boolean> {
    return (await this.host.invoke<boolean>('launch_pending').catch(() => false)) === true;
  }

  /** A file waits natively: opens it now, or once the current operation has ended. */
  request(): Promise<void> {
    this.waiting = true;
    return this.drain();
  }

  /** Stops waiting for the session to become idle. */
  dispose(): void {
    this.stopWatching?.();
    this.stopWatching = null;
    this.waiting = false;
  }

  private drain(): Promise<void> {
    if (this.running) return this.running.then(() => this.drain());
    if (!this.waiting) return Promise.resolve();
    const now = this.session.snapshot();
    if (now.busy || now.exit.phase !== 'idle') {
      if (this.stopWatching === null) {
        this.stopWatching = this.session.subscribe(() => {
          const later = this.session.snapshot();
          if (later.busy || later.exit.phase !== 'idle') return;
          this.stopWatching?.();
          this.stopWatching = null;
          void this.drain();
        });
      }
      return Promise.resolve();
    }
    this.waiting = false;
    this.running = this.actions.run('open', { launched: true }).finally(() => {
      this.running = null;
    });
    return this.running;
  }
}
