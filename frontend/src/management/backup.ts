// The backup panel's state: status polling (only the latest answer counts), the shown origin,
// settings, manual runs, deep verification and restore into a new file. Every command runs as
// the session's exclusive operation, so archive controls wait while one is under way.
import type { CommandHost } from '../repository/repository';
import { messageOf } from '../i18n/display';
import { BUSY, type NotebookSession, type Timers } from '../shell/session';
import type { ArchiveActions } from './archiveActions';
import { wipe } from './archiveActions';

export const POLL_IDLE_MS = 60_000;
export const POLL_ACTIVE_MS = 2_000;
/** How soon a status refused only because a save overtook it is asked for again. */
export const POLL_RETRY_MS = 300;
/** The native refusal of a session or revision that is not the one last saved. */
export const SAVE_GENERATION_CODE = '[VL_SAVE_GENERATION]';
export const PAGE = 30;
export const BACKUP_REQUESTED = 'Backup richiesto. Puoi continuare a scrivere durante la copia.';
export const RESTORE_CONSENT_MISSING = 'Conferma il ripristino verso un nuovo file.';
export const VERIFY_TITLE = 'Verifica backup';
export const RESTORE_TITLE = 'Ripristina backup in un nuovo file';
export const BACKUP_ENTRY_PROMPT = 'Inserisci la password di questo backup: può essere precedente a quella corrente.';
export const RESTORED =
  'Copia ripristinata e riapertura verificata: {{v0}}. L’archivio corrente è conservato. Usa Apri archivio per aprire la copia.';
export const VERIFIED = 'Verifica approfondita completata: integrità, struttura, BLOB e ricerca controllati.';
export const VERIFIED_STATE = 'verified-at-recorded-time';

export type Frequency = 'daily' | 'weekly' | 'off';

export interface BackupSettings {
  frequency: Frequency | string;
  retention: number;
  cleanup: boolean;
  [extra: string]: unknown;
}

export interface BackupEntry {
  id: string;
  path: string;
  createdAt: number;
  verifiedAt: number | null;
  bytes: number;
  encrypted: boolean;
  state: string;
}

export interface BackupOrigin {
  id: string;
  path: string;
  archiveId: string;
}

export interface BackupStatus {
  sourceId: string;
  sourcePath: string;
  archiveId: string;
  origins: BackupOrigin[];
  settings: BackupSettings;
  destination: string;
  sameVolume: boolean | null;
  running: boolean;
  lastSuccess: number | null;
  lastAttempt: number | null;
  error: string | null;
  cleanupWarning: string | null;
  entries: BackupEntry[];
}

export interface BackupMessage {
  key: string;
  path?: string;
}

export interface BackupState {
  status: BackupStatus | null;
  selectedOrigin: string | null;
  currentOrigin: string | null;
  commandRunning: boolean;
  actionError: string | null;
  fetchError: string | null;
  message: BackupMessage | null;
  confirming: BackupEntry | null;
  open: boolean;
  retentionText: string;
  shown: number;
}

/** The text of an entry's state, with the value it needs. */
export function entryStateText(entry: BackupEntry): { key: string; at?: number } {
  switch (entry.state) {
    case VERIFIED_STATE:
      return { key: 'Verificato il {{v0}}; nessun cambiamento rilevato nei metadati del file.', at: entry.verifiedAt ?? undefined };
    case 'missing':
      return { key: 'File mancante: ricollega il supporto.' };
    case 'changed':
      return { key: 'File cambiato: validità non confermata, copia conservata.' };
    default:
      return { key: 'File non disponibile: validità non confermata.' };
  }
}

/** "Mostra altri 30 backup (N di total)" in the current language: the fragments are catalog keys. */
export function showMoreText(translate: (key: string) => string, shown: number, total: number): string {
  return `${translate('Mostra altri 30 backup (')}${shown}${translate(' di ')}${total})`;
}

/** Bytes as MiB with at most two decimals ("1.5", "2", "0.01"). */
export function mebibytes(bytes: number): string {
  return String(Math.round((bytes / 1_048_576) * 100) / 100);
}

/** Whether a verified copy already lies inside the destination folder. */
export function destinationHasCopy(status: BackupStatus): boolean {
  const folder = status.destination.replace(/\\/g, '/').replace(/\/+$/, '');
  return status.entries.some(
    (entry) => entry.state === VERIFIED_STATE && entry.path.replace(/\\/g, '/').startsWith(folder + '/'),
  );
}

/** The problems the main view shows in its feedback bar, joined. */
export function problemOf(state: BackupState): string {
  return [state.actionError, state.fetchError, state.status?.error ?? null, state.status?.cleanupWarning ?? null]
    .filter((part): part is string => typeof part === 'string' && part !== '')
    .join(' · ');
}

/** The summary after "Backup ·". */
export function summaryOf(state: BackupState): { key: string; at?: number } {
  if (state.commandRunning || state.status?.running) return { key: 'In corso…' };
  if (problemOf(state) !== '') return { key: 'Attenzione richiesta' };
  if (state.status?.lastSuccess != null) return { key: 'Ultimo: {{v0}}', at: state.status.lastSuccess };
  return { key: 'Da configurare / primo backup' };
}

const realTimers: Timers = {
  set: (callback, ms) => setTimeout(callback, ms),
  clear: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

export class BackupPanel {
  private state: BackupState = {
    status: null,
    selectedOrigin: null,
    currentOrigin: null,
    commandRunning: false,
    actionError: null,
    fetchError: null,
    message: null,
    confirming: null,
    open: false,
    retentionText: '10',
    shown: PAGE,
  };
  private readonly listeners = new Set<() => void>();
  private sequence = 0;
  /** The last attempt the status named when a manual backup was asked for (see `fetch`). */
  private attemptBeforeRequest: number | null = null;
  private timer: unknown = null;
  private stopped = true;

  constructor(
    private readonly host: CommandHost,
    private readonly session: NotebookSession,
    private readonly actions: ArchiveActions,
    /** Settings and manual backups need an unlocked archive of the current format. */
    private readonly available: () => boolean,
    private readonly timers: Timers = realTimers,
  ) {}

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  snapshot(): BackupState {
    return this.state;
  }

  /** Whether the schedule, destination and manual backup may be used now. */
  settingsEnabled(): boolean {
    const { selectedOrigin, currentOrigin, commandRunning } = this.state;
    const shownIsCurrent = selectedOrigin === null || selectedOrigin === currentOrigin;
    return this.available() && shownIsCurrent && !commandRunning && this.state.status !== null;
  }

  /** Whether a backup command or run is in progress (verification and restore wait). */
  working(): boolean {
    return this.state.commandRunning || this.state.status?.running === true;
  }

  start(): void {
    this.stopped = false;
    void this.fetch();
  }

  stop(): void {
    this.stopped = true;
    this.sequence += 1;
    this.cancelTimer();
  }

  setOpen(open: boolean): void {
    this.set({ open });
    this.reschedule();
  }

  async fetch(): Promise<void> {
    if (this.stopped) return;
    this.sequence += 1;
    const mine = this.sequence;
    this.cancelTimer();
    const origin = this.state.selectedOrigin;
    const asked = this.ids();
    try {
      const status = await this.host.invoke<BackupStatus>('backup_status', {
        ...asked,
        ...(origin !== null ? { origin } : {}),
      });
      if (mine !== this.sequence || this.stopped) return;
      const previous = this.state.status;
      const currentOrigin = this.state.currentOrigin ?? (origin === null ? status.sourceId : null);
      const originChanged = previous === null || previous.sourceId !== status.sourceId;
      const retentionChanged = previous !== null && previous.settings.retention !== status.settings.retention;
      // "Backup requested" stands while the run it asked for may still be going: it goes once a
      // status shows no run and an attempt other than the one known when it was asked for.
      const requestEnded =
        this.state.message?.key === BACKUP_REQUESTED && !status.running && status.lastAttempt !== this.attemptBeforeRequest;
      this.set({
        status,
        currentOrigin,
        fetchError: null,
        ...(originChanged || retentionChanged ? { retentionText: String(status.settings.retention) } : {}),
        ...(requestEnded ? { message: null } : {}),
      });
    } catch (error) {
      if (mine !== this.sequence || this.stopped) return;
      if (this.overtaken(asked, error)) {
        // The status was asked under the revision a save was replacing while typing goes on:
        // the refusal says nothing about the backups, so it is asked again instead of shown.
        this.reschedule(POLL_RETRY_MS);
        return;
      }
      this.set({ fetchError: messageOf(error) });
    }
    this.reschedule();
  }

  /** Whether a refusal of the session or revision is explained by a save since the question. */
  private overtaken(asked: { session: string; revision: number }, error: unknown): boolean {
    if (!messageOf(error).startsWith(SAVE_GENERATION_CODE)) return false;
    const now = this.ids();
    return now.session !== asked.session || now.revision !== asked.revision || this.session.queue.flushing;
  }

  selectOrigin(id: string): void {
    this.set({ selectedOrigin: id === this.state.currentOrigin ? null : id, shown: PAGE, actionError: null, message: null });
    void this.fetch();
  }

  showMore(): void {
    this.set({ shown: this.state.shown + PAGE });
  }

  setRetentionText(text: string): void {
    this.set({ retentionText: text });
  }

  confirmRestore(entry: BackupEntry | null): void {
    this.set({ confirming: entry });
  }

  setFrequency(frequency: Frequency): Promise<void> {
    return this.settings({ frequency });
  }

  saveRetention(): Promise<void> {
    const retention = Number(this.state.retentionText);
    return this.settings({ retention });
  }

  setCleanup(cleanup: boolean): Promise<void> {
    return this.settings({ cleanup });
  }

  chooseFolder(reset: boolean): Promise<void> {
    return this.command(async () => {
      await this.host.invoke('backup_folder', { ...this.ids(), reset });
    });
  }

  backupNow(): Promise<void> {
    return this.command(async () => {
      this.attemptBeforeRequest = this.state.status?.lastAttempt ?? null;
      await this.host.invoke('backup_start', { ...this.ids(), manual: true });
      this.set({ message: { key: BACKUP_REQUESTED } });
    });
  }

  /** The automatic trigger: the native side decides whether a copy is due; failures show in the status. */
  async automatic(): Promise<void> {
    const now = this.session.snapshot();
    if (now.busy || now.exit.phase !== 'idle' || !this.available()) return;
    try {
      await this.session.operate(async () => {
        await this.session.flush();
        await this.host.invoke('backup_start', { ...this.ids(), manual: false });
      });
    } catch {
      // The status reports what went wrong with the run.
    }
  }

  verify(entry: BackupEntry): Promise<void> {
    return this.checkEntry(entry, false, false);
  }

  restore(entry: BackupEntry, consent: boolean): Promise<void> {
    this.set({ confirming: null });
    return this.checkEntry(entry, true, consent);
  }

  /** Opens the copy just restored, through the archive flow and without a file dialog. */
  openRestored(): Promise<void> {
    this.set({ message: null });
    return this.actions.run('open', { launched: true });
  }

  private async checkEntry(entry: BackupEntry, restore: boolean, consent: boolean): Promise<void> {
    if (restore && !consent) {
      this.set({ actionError: RESTORE_CONSENT_MISSING, message: null });
      return;
    }
    const origin = this.state.selectedOrigin ?? this.state.currentOrigin ?? this.state.status?.sourceId;
    await this.command(async () => {
      let secrets = null;
      if (entry.encrypted) {
        secrets = await this.actions.ask('unlock', [], BACKUP_ENTRY_PROMPT, restore ? RESTORE_TITLE : VERIFY_TITLE);
        if (secrets === null) return;
      }
      const args: Record<string, unknown> = { ...this.ids(), entry: entry.id, origin, restore, consent: restore && consent };
      if (secrets !== null) args.password = secrets.currentPassword ?? '';
      let answer: string | null;
      try {
        answer = await this.host.invoke<string | null>('backup_verify', args);
      } finally {
        if ('password' in args) args.password = '';
        wipe(secrets);
      }
      if (restore) {
        if (answer === null || answer === undefined) return;
        this.set({ message: { key: RESTORED, path: String(answer) } });
      } else {
        this.set({ message: { key: VERIFIED } });
      }
    });
  }

  private settings(change: Partial<BackupSettings>): Promise<void> {
    const current = this.state.status?.settings;
    if (!current) return Promise.resolve();
    return this.command(async () => {
      await this.host.invoke('backup_settings', { ...this.ids(), settings: { ...current, ...change } });
    });
  }

  /** One panel command: exclusive, saved first, then the status again; a failure is the action error. */
  private async command(body: () => Promise<void>): Promise<void> {
    this.set({ actionError: null, message: null });
    const now = this.session.snapshot();
    if (now.busy || now.exit.phase !== 'idle') {
      this.set({ actionError: BUSY });
      return;
    }
    this.set({ commandRunning: true });
    try {
      await this.session.operate(async () => {
        if (this.session.snapshot().workspace !== null) await this.session.flush();
        await body();
      });
    } catch (error) {
      this.set({ actionError: messageOf(error) });
    } finally {
      this.set({ commandRunning: false });
    }
    await this.fetch();
  }

  private ids() {
    return { session: this.session.repository.session, revision: this.session.repository.revision };
  }

  private reschedule(soon?: number): void {
    this.cancelTimer();
    if (this.stopped) return;
    const ms = soon ?? (this.state.open || this.state.status?.running ? POLL_ACTIVE_MS : POLL_IDLE_MS);
    this.timer = this.timers.set(() => {
      this.timer = null;
      void this.fetch();
    }, ms);
  }

  private cancelTimer(): void {
    if (this.timer !== null) {
      this.timers.clear(this.timer);
      this.timer = null;
    }
  }

  private set(change: Partial<BackupState>): void {
    this.state = { ...this.state, ...change };
    for (const listener of [...this.listeners]) listener();
  }
}
