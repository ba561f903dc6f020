// The close sequence: the native side asks before the window may close; the editor saves
// everything, then confirms with the revision it saved. Any failure keeps the window open with
// every change in memory, until the user retries, cancels the close or chooses to leave anyway.
import { messageOf } from '../i18n/display';

export type ExitPhase = 'idle' | 'saving' | 'exiting' | 'error';
export interface ExitState {
  phase: ExitPhase;
  error?: string;
}

export const UNSAVED_AT_EXIT = 'Sono presenti modifiche non salvate';

export interface ExitQueue {
  flush(): Promise<unknown>;
  readonly dirty: boolean;
  readonly savedRevision: number;
  /** Runs failed jobs (image imports) again: a retry of the close gives them another chance. */
  retryFailed?(): void;
}

export class ExitController {
  state: ExitState = { phase: 'idle' };

  constructor(
    private readonly queue: ExitQueue,
    private readonly complete: (savedRevision: number) => Promise<void>,
    private readonly changed: (state: ExitState) => void,
    private readonly cancelNative: () => Promise<void>,
    private readonly waitForOperation: () => Promise<void> = async () => undefined,
    /** Whether something the queue does not hold stays unsaved (a lesson the rules refuse). */
    private readonly leftBehind: () => boolean = () => false,
  ) {}

  /** The native "save before exit" request; ignored unless idle. */
  request(): Promise<void> {
    return this.state.phase === 'idle' ? this.attempt() : Promise.resolve();
  }

  retry(): Promise<void> {
    if (this.state.phase !== 'error') return Promise.resolve();
    this.queue.retryFailed?.();
    return this.attempt();
  }

  async cancel(): Promise<void> {
    if (this.state.phase !== 'error') return;
    try {
      await this.cancelNative();
      this.set({ phase: 'idle' });
    } catch (error) {
      this.set({ phase: 'error', error: messageOf(error) });
    }
  }

  /**
   * Leaves without saving what could not be saved: the native side is told the last revision it
   * confirmed, so everything saved until then is what the archive keeps.
   */
  async leave(): Promise<void> {
    if (this.state.phase !== 'error') return;
    this.set({ phase: 'exiting' });
    try {
      await this.complete(this.queue.savedRevision);
    } catch (error) {
      this.set({ phase: 'error', error: messageOf(error) });
    }
  }

  private async attempt(): Promise<void> {
    this.set({ phase: 'saving' });
    try {
      await this.waitForOperation().catch(() => undefined);
      await this.queue.flush();
      if (this.queue.dirty || this.leftBehind()) throw UNSAVED_AT_EXIT;
      this.set({ phase: 'exiting' });
      await this.complete(this.queue.savedRevision);
    } catch (error) {
      this.set({ phase: 'error', error: messageOf(error) });
    }
  }

  private set(state: ExitState): void {
    this.state = state;
    this.changed(state);
  }
}
