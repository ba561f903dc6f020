// The notebook's export as a folder of Markdown files: it saves first, asks an encrypted
// notebook's user to agree that the files will not be encrypted (nothing is asked of the native
// side, and nothing written, before that), then lets the native side choose the new folder and
// write it while we poll its progress. Cancelling asks the native side to stop; it then removes
// everything it wrote.
import type { CommandHost } from '../repository/repository';
import type { NotebookSession } from '../shell/session';
import { messageOf } from '../i18n/display';
import { DESKTOP_ONLY, PENDING_CHANGES } from '../management/archiveActions';
import { StateStore } from '../shell/stateStore';

export const EXPORTED = 'Quaderno esportato: {{v0}}';
/** The native side's answer to a cancel: shown as the outcome, not as a failure. */
export const CANCELLED = 'Esportazione annullata; nessun file scritto';
/** How long an export runs before its progress is shown (a quick one never flashes a dialog). */
export const PROGRESS_DELAY_MS = 400;
export const POLL_MS = 200;

export type ExportPhase = 'idle' | 'consent' | 'running' | 'cancelling';

export interface ExportState {
  phase: ExportPhase;
  /** The progress dialog is due (the export has run for longer than a moment). */
  showProgress: boolean;
  done: number;
  total: number;
  /** The outcome to show: a catalog key with the folder, or an error text. */
  message: { key: string; path: string } | null;
  error: string | null;
}

interface Progress {
  running?: boolean;
  done?: number;
  total?: number;
}

interface Summary {
  path?: string;
}

export interface Clock {
  set(run: () => void, ms: number): unknown;
  clear(handle: unknown): void;
}

const realClock: Clock = {
  set: (run, ms) => setTimeout(run, ms),
  clear: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

const IDLE: ExportState = { phase: 'idle', showProgress: false, done: 0, total: 0, message: null, error: null };

export class MarkdownExport extends StateStore<ExportState> {
  private consent: ((agreed: boolean) => void) | null = null;

  constructor(
    private readonly host: CommandHost,
    private readonly session: NotebookSession,
    private readonly native: boolean,
    private readonly clock: Clock = realClock,
  ) {
    super(IDLE);
  }

  /** Runs the whole export; failures end up in the state, never thrown. */
  async start(): Promise<void> {
    if (this.state.phase !== 'idle') return;
    const now = this.session.snapshot();
    if (now.workspace === null || now.busy || now.exit.phase !== 'idle') return;
    this.set({ ...IDLE });
    try {
      await this.session.operate(() => this.perform());
    } catch (error) {
      const text = messageOf(error);
      this.set(text === CANCELLED ? { ...IDLE, message: { key: CANCELLED, path: '' } } : { ...IDLE, error: text });
    }
  }

  /** The user's answer to the consent question of an encrypted notebook. */
  answerConsent(agreed: boolean): void {
    const answer = this.consent;
    this.consent = null;
    answer?.(agreed);
  }

  /** Asks the native side to stop; the export then ends with its "cancelled" text. */
  cancel(): void {
    if (this.state.phase === 'consent') {
      this.answerConsent(false);
      return;
    }
    if (this.state.phase !== 'running') return;
    this.set({ ...this.state, phase: 'cancelling' });
    void this.host.invoke('cancel_export').catch(() => undefined);
  }

  dismiss(): void {
    if (this.state.phase === 'idle') this.set({ ...IDLE });
  }

  private async perform(): Promise<void> {
    if (!this.native) throw DESKTOP_ONLY;
    await this.session.flush();
    if (this.session.queue.dirty) throw PENDING_CHANGES;
    const encrypted = this.session.snapshot().info?.encrypted === true;
    if (encrypted) {
      this.set({ ...this.state, phase: 'consent' });
      const agreed = await new Promise<boolean>((resolve) => (this.consent = resolve));
      if (!agreed) {
        this.set({ ...IDLE });
        return;
      }
    }
    this.set({ ...this.state, phase: 'running' });
    const reveal = this.clock.set(() => this.set({ ...this.state, showProgress: true }), PROGRESS_DELAY_MS);
    let polling = true;
    const poll = async () => {
      if (!polling) return;
      const progress = await this.host.invoke<Progress>('export_progress').catch(() => null);
      if (!polling) return;
      if (progress && typeof progress.done === 'number' && typeof progress.total === 'number') {
        this.set({ ...this.state, done: progress.done, total: progress.total });
      }
      this.clock.set(() => void poll(), POLL_MS);
    };
    this.clock.set(() => void poll(), POLL_MS);
    try {
      const summary = await this.host.invoke<Summary | null>('export_markdown', {
        session: this.session.repository.session,
        revision: this.session.repository.revision,
        consent: encrypted,
      });
      // A cancelled folder choice ends quietly.
      this.set(summary ? { ...IDLE, message: { key: EXPORTED, path: String(summary.path ?? '') } } : { ...IDLE });
    } finally {
      polling = false;
      this.clock.clear(reveal);
    }
  }
}
