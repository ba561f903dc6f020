// The editor's working state outside React: the notebook shown, the repository and save queue
// behind it, the status line and the save timer. Views subscribe and render `snapshot()`; every
// edit goes through `update`.
import type { Workspace } from '../notebook/types';
import { deepCopy } from '../notebook/types';
import { restoreLessonBubbles } from '../notebook/bubbles';
import { activeLesson, checkWorkspace, isLazy } from '../notebook/check';
import { admissionRefusal, isRuleRefusal, plainRefusal } from '../notebook/limits';
import type { Lesson } from '../notebook/types';
import { messageOf } from '../i18n/display';
import {
  SessionChanged,
  WorkspaceRepository,
  type RefusedLesson,
  type ArchiveInfo,
  type CommandHost,
  type SessionLoad,
} from '../repository/repository';
import { SaveQueue } from '../repository/saveQueue';
import { ExitController, UNSAVED_AT_EXIT, type ExitState } from './exit';

export const STATUS_LOADING = 'Caricamento…';
export const STATUS_SAVED = 'Salvato in locale';
export const STATUS_DIRTY = 'Modifiche da salvare…';
export const STATUS_READ_ONLY = 'Consultazione · vista temporanea';
export const STATUS_REFUSED = 'Non salvato: «{{v0}}». {{v1}}';
export const STATUS_IMAGE_FAILED = 'Testo salvato in locale; un’importazione di immagine non è riuscita.';
/** Shown only when the first save of a session keeps the user waiting: it waits for the check of
 * the whole archive that opening leaves to the background. */
export const STATUS_FIRST_SAVE = 'Controllo dell’archivio prima del primo salvataggio…';
export const FIRST_SAVE_NOTE_MS = 1000;
export const REVERTED = 'Lezione «{{v0}}» riportata all’ultimo salvataggio.';
export const SAVE_FAILED_PREFIX = 'Salvataggio fallito: ';
export const OPERATION_FAILED_PREFIX = 'Operazione non completata: ';
export const BUSY = 'Attendi il completamento dell’operazione in corso.';
export const ARCHIVE_LOCKED = 'ARCHIVE_LOCKED';
export const SAVE_DELAY_MS = 250;
export const UNLOCK_FAILED = 'Password non valida oppure archivio danneggiato/incompatibile. Riprova.';
export const UNLOCK_CANCELLED = 'Sblocco annullato.';
export const UNLOCK_ATTEMPTS = 3;
export const UNLOCK_PAUSE_MS = 1100;

/** An open question to the user for the archive password; answered with null when cancelled. */
export interface PasswordRequest {
  attempt: number;
  /** Set when the question is not the plain unlock one (the password of a backup). */
  prompt: string | null;
  error: string | null;
  answer(password: string | null): void;
}

export const RESTORE_FAILED_PREFIX = 'Ripristino fallito: ';
export const RECOVERY_CANCELLED = 'Recupero annullato';
export const BACKUP_PASSWORD_PROMPT = 'Inserisci la password del backup, che può essere precedente a quella corrente.';

export interface RecoveryInfo {
  backupAvailable: boolean;
  message: string;
  files: string[];
}

interface Prepared {
  raw: string;
  token: string;
}

export interface Timers {
  set(callback: () => void, ms: number): unknown;
  clear(handle: unknown): void;
}

const realTimers: Timers = {
  set: (callback, ms) => setTimeout(callback, ms),
  clear: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

export interface SessionSnapshot {
  workspace: Workspace | null;
  status: string;
  loadError: string | null;
  info: ArchiveInfo | null;
  editing: boolean;
  busy: boolean;
  dirty: boolean;
  exit: ExitState;
  password: PasswordRequest | null;
  recovery: RecoveryInfo | null;
  restoring: boolean;
  /** The failure of the last structural or archive operation, shown in the feedback bar. */
  archiveError: string | null;
  /** Bumped on every accepted change, so an open search runs again. */
  searchRevision: number;
  /** Bumped when the active lesson changes: the canvas remounts with fresh per-lesson state. */
  canvasKey: number;
  /** The canvas is maximised: the sidebar and the management section are hidden. */
  focusMode: boolean;
  /** Lessons left out of saving because the document rules refuse them. */
  refused: readonly RefusedLesson[];
  /** The lesson last put back to its saved state, while that can still be undone. */
  reverted: { id: string; title: string } | null;
  version: number;
}

export interface SessionOptions {
  host: CommandHost;
  starter: () => Workspace;
  timers?: Timers;
  now?: () => Date;
}

/** `lesson` as the active lesson of `now`, with the notebook-wide members of `now`. */
function asActive(now: Workspace, lesson: Lesson): Workspace {
  const next = { ...lesson, version: 1, id: now.id, title: now.title } as Workspace;
  if (now.navigation !== undefined) next.navigation = now.navigation;
  if (now.archiveId !== undefined) next.archiveId = now.archiveId;
  if (now.assets !== undefined) next.assets = now.assets;
  return next;
}

export class NotebookSession {
  readonly repository: WorkspaceRepository;
  readonly queue: SaveQueue<Workspace>;
  readonly exit: ExitController;
  private workspace: Workspace | null = null;
  private status = STATUS_LOADING;
  private loadError: string | null = null;
  private editing = true;
  private busy = false;
  private operation: Promise<unknown> | null = null;
  private timer: unknown = null;
  private passwordRequest: PasswordRequest | null = null;
  private recovery: RecoveryInfo | null = null;
  private restoring = false;
  private archiveError: string | null = null;
  private searchRevision = 0;
  private canvasKey = 0;
  private focusMode = false;
  private reverted: { id: string; title: string; lesson: Lesson } | null = null;
  /** The feedback bar shows the door's refusal of an edit (not an archive failure). */
  private refusedEdit = false;
  /** Whether a save has succeeded since the last load: only the first one may wait for the check. */
  private savedThisSession = false;
  /** The first save has been waiting longer than a moment. */
  private waitingFirstSave = false;
  private version = 0;
  private cached: SessionSnapshot | null = null;
  private readonly listeners = new Set<() => void>();
  private readonly host: CommandHost;
  private readonly starter: () => Workspace;
  private readonly timers: Timers;
  private readonly now: () => Date;

  constructor(options: SessionOptions) {
    this.host = options.host;
    this.starter = options.starter;
    this.timers = options.timers ?? realTimers;
    this.now = options.now ?? (() => new Date());
    this.repository = new WorkspaceRepository(this.host);
    this.queue = new SaveQueue<Workspace>(async (value, revision, allocate, committed) => {
      const saved = await this.repository.save(value, revision, allocate, committed);
      if (!this.savedThisSession) {
        this.savedThisSession = true;
        if (this.waitingFirstSave) {
          this.waitingFirstSave = false;
          this.notify();
        }
      }
      return saved;
    });
    this.exit = new ExitController(
      this.queue,
      async (savedRevision) => {
        await this.host.invoke('exit_after_save', { session: this.repository.session, revision: savedRevision });
      },
      (state) => {
        // Everything that could be saved was: the status names what is left, not a failure.
        if (state.phase === 'error') {
          this.status = state.error === UNSAVED_AT_EXIT ? this.settledStatus() : SAVE_FAILED_PREFIX + (state.error ?? '');
        }
        if (state.phase !== 'idle') this.cancelTimer();
        // A password question still open would hold the close forever (the close waits for the
        // operation that asked it, and covers the dialog): closing answers it as cancelled.
        if (state.phase === 'saving') this.passwordRequest?.answer(null);
        this.notify();
      },
      async () => {
        await this.host.invoke('cancel_close');
      },
      async () => {
        await this.operation;
      },
      () => this.repository.refused.size > 0,
    );
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  snapshot(): SessionSnapshot {
    if (this.cached === null) {
      this.cached = {
        workspace: this.workspace,
        status: this.waitingFirstSave && this.status === STATUS_DIRTY ? STATUS_FIRST_SAVE : this.status,
        loadError: this.loadError,
        info: this.repository.info,
        editing: this.editing,
        busy: this.busy,
        dirty: this.queue.dirty,
        exit: this.exit.state,
        password: this.passwordRequest,
        recovery: this.recovery,
        restoring: this.restoring,
        archiveError: this.archiveError,
        searchRevision: this.searchRevision,
        canvasKey: this.canvasKey,
        focusMode: this.focusMode,
        refused: [...this.repository.refused.values()],
        reverted: this.reverted && { id: this.reverted.id, title: this.reverted.title },
        version: this.version,
      };
    }
    return this.cached;
  }

  /** The notebook as it is now (never a stale copy captured by an earlier render). */
  current(): Workspace | null {
    return this.workspace;
  }

  /** Loads the notebook through `load_workspace`, with the starter notebook as the initial one. */
  async load(): Promise<void> {
    await this.exclusive(async () => {
      try {
        const load = await this.host.invoke<SessionLoad>('load_workspace', {
          initialRaw: JSON.stringify(this.starter()),
        });
        this.accept(load);
      } catch (error) {
        if (!messageOf(error).includes(ARCHIVE_LOCKED)) {
          await this.fail(error);
          return;
        }
        try {
          const info = await this.host.invoke<ArchiveInfo>('archive_info').catch(() => null);
          if (info) this.repository.info = info;
          await this.unlock();
        } catch (failure) {
          await this.fail(failure, failure !== UNLOCK_CANCELLED);
        }
      }
    });
  }

  /** A load that failed: the error replaces the editor, with what is known for recovery. */
  private async fail(error: unknown, inspect = true): Promise<void> {
    this.loadError = messageOf(error);
    this.status = '';
    this.notify();
    if (!inspect) return;
    const info = await this.host.invoke<ArchiveInfo>('archive_info').catch(() => null);
    if (info) this.repository.info = info;
    const recovery = await this.host.invoke<RecoveryInfo>('inspect_recovery').catch(() => null);
    if (recovery && typeof recovery === 'object') {
      this.recovery = {
        backupAvailable: recovery.backupAvailable === true,
        message: typeof recovery.message === 'string' ? recovery.message : '',
        files: Array.isArray(recovery.files) ? recovery.files.map(String) : [],
      };
    }
    this.notify();
  }

  /**
   * Restores the last valid backup over a notebook that cannot be opened; the native side keeps
   * the original. Resolves true when the page should reload to open the restored notebook.
   */
  async restore(): Promise<boolean> {
    if (this.restoring || this.operation !== null) return false;
    this.restoring = true;
    this.notify();
    try {
      let password: string | undefined;
      if (this.repository.info?.encrypted) {
        const answer = await this.askPassword(null, 1, BACKUP_PASSWORD_PROMPT);
        if (answer === null) throw RECOVERY_CANCELLED;
        password = answer;
      }
      await this.host.invoke('restore_workspace', password === undefined ? {} : { password });
      return true;
    } catch (error) {
      this.loadError = RESTORE_FAILED_PREFIX + messageOf(error);
      return false;
    } finally {
      this.restoring = false;
      this.notify();
    }
  }

  /** Asks for the password up to three times, pausing after each failure. */
  async unlock(): Promise<void> {
    let error: string | null = null;
    for (let attempt = 1; ; attempt += 1) {
      const password = await this.askPassword(error, attempt);
      if (password === null) throw UNLOCK_CANCELLED;
      try {
        const prepared = await this.host.invoke<Prepared>('unlock_archive', {
          password,
          session: this.repository.session,
          revision: this.repository.revision,
        });
        checkWorkspace(JSON.parse(prepared.raw) as Workspace);
        const load = await this.host.invoke<SessionLoad>('activate_archive', {
          token: prepared.token,
          session: this.repository.session,
          revision: this.repository.revision,
        });
        this.accept(load);
        return;
      } catch {
        await this.host.invoke('cancel_prepared_archive').catch(() => undefined);
        error = UNLOCK_FAILED;
        if (attempt >= UNLOCK_ATTEMPTS) throw UNLOCK_FAILED;
        await new Promise<void>((resume) => this.timers.set(resume, UNLOCK_PAUSE_MS));
      }
    }
  }

  private askPassword(error: string | null, attempt: number, prompt: string | null = null): Promise<string | null> {
    if (this.exit.state.phase !== 'idle') return Promise.resolve(null);
    return new Promise((resolve) => {
      const request: PasswordRequest = {
        attempt,
        prompt,
        error,
        answer: (password) => {
          if (this.passwordRequest !== request) return;
          this.passwordRequest = null;
          this.notify();
          resolve(password);
        },
      };
      this.passwordRequest = request;
      this.notify();
    });
  }

  /** Takes over a load, activation or restore result. */
  accept(load: SessionLoad): void {
    const workspace = this.repository.accept(load, this.starter);
    this.queue.restart();
    this.savedThisSession = false;
    this.waitingFirstSave = false;
    this.workspace = workspace;
    this.loadError = null;
    if (this.repository.needsSave && this.editing) {
      this.queue.enqueue(deepCopy(workspace));
      this.status = STATUS_DIRTY;
      this.scheduleSave();
    } else {
      this.status = STATUS_SAVED;
    }
    this.notify();
  }

  /** The notebook after `change`, with the lesson's bubbles restored and its tree node in step. */
  private changed(before: Workspace, change: (workspace: Workspace) => Workspace): Workspace {
    let next = restoreLessonBubbles(change(before));
    const navigation = next.navigation;
    if (navigation && (!isLazy(next) || next.title !== before.title)) {
      const stamp = this.now().toISOString();
      next = {
        ...next,
        navigation: {
          ...navigation,
          nodes: navigation.nodes.map((node) =>
            node.id === next.id ? { ...node, title: next.title, updatedAt: stamp } : node,
          ),
        },
      };
    }
    return next;
  }

  /**
   * Why an edit cannot enter the notebook (the lesson would break a document rule, in words the
   * user reads), or null when it can. Nothing changes either way.
   */
  refusal(change: (workspace: Workspace) => Workspace): string | null {
    const before = this.workspace;
    if (!before) return null;
    const problem = admissionRefusal(this.changed(before, change));
    return problem === null ? null : plainRefusal(problem);
  }

  /**
   * Applies one edit to the notebook in memory and queues it for saving. An edit the document
   * rules refuse changes nothing: the refusal is returned and shown in the feedback bar.
   */
  update(change: (workspace: Workspace) => Workspace, options: { admit?: boolean } = {}): string | null {
    const before = this.workspace;
    if (!before) return null;
    const next = this.changed(before, change);
    if (options.admit !== false) {
      const problem = admissionRefusal(next);
      if (problem !== null) {
        this.archiveError = plainRefusal(problem);
        this.refusedEdit = true;
        this.notify();
        return this.archiveError;
      }
    }
    // The refusal of an earlier edit is no longer news once an edit went through.
    if (this.refusedEdit) {
      this.archiveError = null;
      this.refusedEdit = false;
    }
    if (this.editing) this.queue.enqueue(deepCopy(next));
    this.workspace = this.repository.compact(next);
    this.searchRevision += 1;
    if (next.id !== before.id) this.canvasKey += 1;
    this.status = this.editing ? STATUS_DIRTY : STATUS_READ_ONLY;
    this.scheduleSave();
    this.notify();
    return null;
  }

  /**
   * Puts a lesson the document rules refuse back to its last saved state. The refused version is
   * kept until the next revert, so `undoRevert` can bring it back.
   */
  async revertLesson(lessonId: string): Promise<void> {
    const workspace = this.workspace;
    if (!workspace) return;
    const saved = await this.repository.savedLesson(workspace, lessonId);
    const current = this.workspace;
    if (!current) return;
    const stored = saved;
    if (lessonId === current.id) {
      this.reverted = { id: lessonId, title: current.title, lesson: activeLesson(current) };
      this.update((now) => asActive(now, stored), { admit: false });
    } else {
      const navigation = current.navigation;
      const refusedLesson = navigation?.documents[lessonId];
      if (!navigation || !refusedLesson) return;
      this.reverted = { id: lessonId, title: refusedLesson.title, lesson: refusedLesson };
      this.update(
        (now) => ({
          ...now,
          navigation: {
            ...now.navigation!,
            documents: { ...now.navigation!.documents, [lessonId]: { ...stored, title: refusedLesson.title } as Lesson },
          },
        }),
        { admit: false },
      );
    }
    this.canvasKey += 1;
    this.notify();
  }

  /** Brings back the version a revert replaced (it stays refused by the save). */
  undoRevert(): void {
    const reverted = this.reverted;
    const current = this.workspace;
    if (!reverted || !current) return;
    this.reverted = null;
    if (reverted.id === current.id) {
      this.update((now) => asActive(now, reverted.lesson), { admit: false });
    } else if (current.navigation) {
      this.update(
        (now) => ({
          ...now,
          navigation: { ...now.navigation!, documents: { ...now.navigation!.documents, [reverted.id]: reverted.lesson } },
        }),
        { admit: false },
      );
    }
    this.canvasKey += 1;
    this.notify();
  }

  /** Forgets the last revert: it can no longer be undone. */
  dismissRevert(): void {
    if (this.reverted === null) return;
    this.reverted = null;
    this.notify();
  }

  /** The status line once a flush has settled: never "saved" while anything is left out. */
  private settledStatus(): string {
    const refused = [...this.repository.refused.values()][0];
    if (refused) return STATUS_REFUSED.replace('{{v0}}', refused.title).replace('{{v1}}', refused.message);
    if (this.queue.snapshotsSaved && this.queue.failedJobs.length > 0) return STATUS_IMAGE_FAILED;
    return this.queue.dirty ? STATUS_DIRTY : STATUS_SAVED;
  }

  /** Opens, closes or toggles a folder of the tree. */
  setExpanded(nodeId: string, value?: boolean): void {
    this.update((workspace) => {
      const navigation = workspace.navigation;
      if (!navigation) return workspace;
      return {
        ...workspace,
        navigation: {
          ...navigation,
          nodes: navigation.nodes.map((node) =>
            node.id === nodeId && node.kind === 'folder' ? { ...node, expanded: value ?? !node.expanded } : node,
          ),
        },
      };
    });
  }

  setFocusMode(on: boolean): void {
    if (this.focusMode === on) return;
    this.focusMode = on;
    this.notify();
  }

  setEditing(editing: boolean): void {
    if (!editing && this.queue.taskCount > 0) return;
    this.editing = editing;
    this.notify();
  }

  /** Saves now. Resolves false (with the failure in the status line) instead of throwing. */
  async flush(): Promise<boolean> {
    this.cancelTimer();
    const note = this.savedThisSession
      ? null
      : this.timers.set(() => {
          this.waitingFirstSave = true;
          this.notify();
        }, FIRST_SAVE_NOTE_MS);
    try {
      await this.queue.flush();
      this.status = this.settledStatus();
      return true;
    } catch (error) {
      if (error instanceof SessionChanged) return false;
      this.status = SAVE_FAILED_PREFIX + messageOf(error);
      return false;
    } finally {
      if (note !== null) this.timers.clear(note);
      this.waitingFirstSave = false;
      this.notify();
    }
  }

  /** A structural change: runs alone, may load lessons, and is saved before it counts. */
  async run(change: (workspace: Workspace) => Workspace, options: { persist: boolean }): Promise<Workspace> {
    if (this.operation !== null || this.exit.state.phase !== 'idle') throw BUSY;
    return this.exclusive(async () => {
      try {
        this.archiveError = null;
        if (!(await this.flush())) throw this.status.slice(SAVE_FAILED_PREFIX.length);
        const previous = this.workspace;
        if (!previous) throw BUSY;
        const result = checkWorkspace(await this.repository.resolve(previous, change));
        if (!options.persist) {
          this.update(() => result);
          return result;
        }
        this.queue.enqueue(deepCopy(result));
        try {
          await this.queue.flush();
        } catch (error) {
          this.queue.enqueue(deepCopy(previous));
          throw error;
        }
        this.workspace = this.repository.compact(result);
        this.searchRevision += 1;
        if (result.id !== previous.id) this.canvasKey += 1;
        this.status = this.settledStatus();
        this.notify();
        return result;
      } catch (error) {
        const message = isRuleRefusal(messageOf(error)) ? plainRefusal(messageOf(error)) : messageOf(error);
        this.archiveError = message;
        this.status = OPERATION_FAILED_PREFIX + message;
        this.notify();
        throw error;
      }
    });
  }

  /** Runs an archive or backup command alone; refused while another runs or a close is under way. */
  async operate<T>(body: () => Promise<T>): Promise<T> {
    if (this.operation !== null || this.exit.state.phase !== 'idle') throw BUSY;
    return this.exclusive(body);
  }

  /** Takes over another archive: refused while changes are unsaved; clears everything tied to the old one. */
  switched(load: SessionLoad): void {
    this.queue.reset();
    this.recovery = null;
    this.archiveError = null;
    this.canvasKey += 1;
    this.accept(load);
  }

  setArchiveError(text: string | null): void {
    this.archiveError = text;
    this.notify();
  }

  setInfo(info: ArchiveInfo): void {
    this.repository.info = info;
    this.notify();
  }

  /** Registers an asynchronous job (an image import) with the save queue. */
  track(run: () => Promise<void>, cancel?: () => void) {
    const job = this.queue.track(run, cancel);
    this.notify();
    return job;
  }

  private async exclusive<T>(body: () => Promise<T>): Promise<T> {
    this.busy = true;
    this.notify();
    const running = body();
    this.operation = running;
    try {
      return await running;
    } finally {
      this.operation = null;
      this.busy = false;
      this.scheduleSave();
      this.notify();
    }
  }

  private scheduleSave(): void {
    if (!this.queue.dirty || this.exit.state.phase !== 'idle' || this.busy) return;
    this.cancelTimer();
    this.timer = this.timers.set(() => {
      this.timer = null;
      void this.flush();
    }, SAVE_DELAY_MS);
  }

  private cancelTimer(): void {
    if (this.timer !== null) {
      this.timers.clear(this.timer);
      this.timer = null;
    }
  }

  private notify(): void {
    this.version += 1;
    this.cached = null;
    for (const listener of [...this.listeners]) listener();
  }
}
