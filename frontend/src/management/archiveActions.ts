// Archive actions (new, open, portable copy, migration, password on/change/off, unlock): each one
// saves first, asks what it needs, prepares the other archive natively, checks it and only then
// switches over. Secrets typed into the dialog are wiped as soon as the command has returned.
import type { ArchiveInfo, CommandHost, SessionLoad } from '../repository/repository';
import type { Workspace } from '../notebook/types';
import { checkWorkspace } from '../notebook/check';
import { messageOf } from '../i18n/display';
import { ARCHIVE_LOCKED, UNLOCK_CANCELLED, type NotebookSession } from '../shell/session';

export const PENDING_CHANGES = 'Modifiche pendenti: operazione archivio bloccata.';
export const DESKTOP_ONLY = 'Gli archivi .velmoranotes richiedono l’app desktop.';
export const ALREADY_OPEN = 'L’archivio è già aperto.';
export const COPY_VERIFIED = 'Copia portabile verificata';
export const OPENED_VERIFIED = 'Archivio verificato e aperto';

export type ArchiveActionKind =
  | 'new'
  | 'open'
  | 'copy'
  | 'migrate'
  | 'new-encrypted'
  | 'unlock'
  | 'encrypt'
  | 'change-password'
  | 'decrypt';

/** The buttons of the archive controls, in the order they are offered. */
export const ACTION_LABELS: Readonly<Record<ArchiveActionKind, string>> = {
  new: 'Nuovo archivio',
  open: 'Apri archivio',
  copy: 'Crea copia portabile',
  migrate: 'Migra JSON in .velmoranotes',
  'new-encrypted': 'Nuovo archivio con password',
  unlock: 'Sblocca archivio',
  encrypt: 'Attiva password',
  'change-password': 'Cambia password',
  decrypt: 'Rimuovi password',
};

/**
 * The archive actions that apply to the archive now described by `info` (with or without a loaded
 * notebook): new and open always; a portable copy and the password controls only for an unlocked
 * archive whose notebook is loaded; migration only from the older JSON store; unlock for a locked one.
 */
export function availableActions(info: ArchiveInfo | null, loaded: boolean): ArchiveActionKind[] {
  const sqlite = info?.kind === 'sqlite' && info.locked !== true && loaded;
  const applies: Record<ArchiveActionKind, boolean> = {
    new: true,
    open: true,
    copy: sqlite,
    migrate: info?.kind === 'legacy' && loaded,
    'new-encrypted': true,
    unlock: info?.locked === true,
    encrypt: sqlite && info?.encrypted !== true,
    'change-password': sqlite && info?.encrypted === true,
    decrypt: sqlite && info?.encrypted === true,
  };
  return (Object.keys(ACTION_LABELS) as ArchiveActionKind[]).filter((kind) => applies[kind]);
}

export type PasswordMode = 'unlock' | 'encrypt' | 'new-encrypted' | 'change-password' | 'decrypt';

export interface PasswordResult {
  password?: string;
  confirmation?: string;
  currentPassword?: string;
  consent: boolean;
}

export interface PasswordAsk {
  mode: PasswordMode;
  files: string[];
  error: string | null;
  /** Overrides the usual explanation (the password of a backup copy). */
  prompt: string | null;
  /** Overrides the title of the mode (a backup being verified or restored is not an unlock). */
  title: string | null;
  answer(result: PasswordResult | null): void;
}

/** A message to show: a catalog key, optionally "{{v0}}: {{v1}}" with a label key and a path. */
export interface ActionMessage {
  key: string;
  label?: string;
  path?: string;
}

export interface ActionState {
  ask: PasswordAsk | null;
  message: ActionMessage | null;
}

const DIALOG_KINDS: Partial<Record<ArchiveActionKind, PasswordMode>> = {
  'new-encrypted': 'new-encrypted',
  encrypt: 'encrypt',
  'change-password': 'change-password',
  decrypt: 'decrypt',
};

export const NEEDS_NEW: ReadonlySet<PasswordMode> = new Set(['encrypt', 'new-encrypted', 'change-password']);
export const NEEDS_CURRENT: ReadonlySet<PasswordMode> = new Set(['unlock', 'change-password', 'decrypt']);

interface Prepared {
  path?: string;
  alreadyOpen?: boolean;
  token?: string;
  raw?: string;
}

/** Overwrites and drops every secret of a dialog result. */
export function wipe(result: PasswordResult | null): void {
  if (!result) return;
  result.password = '';
  result.confirmation = '';
  result.currentPassword = '';
  delete result.password;
  delete result.confirmation;
  delete result.currentPassword;
}

export class ArchiveActions {
  private state: ActionState = { ask: null, message: null };
  private readonly listeners = new Set<() => void>();

  constructor(
    private readonly host: CommandHost,
    private readonly session: NotebookSession,
    private readonly native: boolean,
    private readonly starter: () => Workspace,
    /** Told when another archive has been activated (the start-up question is then answered). */
    private readonly activated: () => void = () => undefined,
  ) {}

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  snapshot(): ActionState {
    return this.state;
  }

  /** Shows the password dialog; resolves null when cancelled. */
  ask(
    mode: PasswordMode,
    files: string[] = [],
    prompt: string | null = null,
    title: string | null = null,
  ): Promise<PasswordResult | null> {
    return new Promise((resolve) => {
      const request: PasswordAsk = {
        mode,
        files,
        error: null,
        prompt,
        title,
        answer: (result) => {
          if (this.state.ask !== request) return;
          this.set({ ...this.state, ask: null });
          resolve(result);
        },
      };
      this.set({ ...this.state, ask: request });
    });
  }

  clearMessage(): void {
    this.set({ ...this.state, message: null });
  }

  /** `launched`: an open of the file the desktop handed over instead of one chosen in a dialog. */
  async run(kind: ArchiveActionKind, options: { launched?: boolean } = {}): Promise<void> {
    const now = this.session.snapshot();
    if (now.busy || now.exit.phase !== 'idle') return;
    if (typeof document !== "undefined" && document.activeElement instanceof HTMLElement) document.activeElement.blur();
    this.session.setArchiveError(null);
    this.set({ ...this.state, message: null });
    try {
      await this.session.operate(() => this.perform(kind, options.launched === true));
    } catch (error) {
      this.session.setArchiveError(messageOf(error));
    }
  }

  private async perform(kind: ArchiveActionKind, launched: boolean): Promise<void> {
    if (this.session.snapshot().workspace !== null) {
      await this.session.flush();
      if (this.session.queue.dirty) throw PENDING_CHANGES;
    }
    if (!this.native) throw DESKTOP_ONLY;
    if (kind === 'unlock') {
      if (await this.unlockLoop()) await this.finish({ key: OPENED_VERIFIED, path: this.session.snapshot().info?.path ?? '' });
      return;
    }
    const ids = () => ({ session: this.session.repository.session, revision: this.session.repository.revision });
    const mode = DIALOG_KINDS[kind];
    let secrets: PasswordResult | null = null;
    let prepared: Prepared | null;
    try {
      if (mode !== undefined) {
        const files =
          kind === 'encrypt' ? ((await this.host.invoke<string[]>('plaintext_copies', ids())) ?? []).map(String) : [];
        secrets = await this.ask(mode, files);
        if (secrets === null) return;
      }
      const fresh = kind === 'new' || kind === 'new-encrypted';
      const args: Record<string, unknown> = {
        ...ids(),
        kind: kind === 'new-encrypted' ? 'new' : kind,
        raw: fresh ? JSON.stringify(this.starter()) : null,
      };
      if (launched && kind === 'open') args.launched = true;
      if (secrets !== null) {
        if (secrets.password !== undefined) args.password = secrets.password;
        if (secrets.confirmation !== undefined) args.confirmation = secrets.confirmation;
        if (secrets.currentPassword !== undefined) args.currentPassword = secrets.currentPassword;
        args.consent = secrets.consent;
      }
      try {
        prepared = await this.host.invoke<Prepared | null>('archive_action', args);
      } finally {
        for (const key of ['password', 'confirmation', 'currentPassword']) if (key in args) args[key] = '';
      }
    } catch (error) {
      if (!messageOf(error).includes(ARCHIVE_LOCKED)) throw error;
      if (await this.unlockLoop()) await this.finish({ key: OPENED_VERIFIED, path: this.session.snapshot().info?.path ?? '' });
      return;
    } finally {
      wipe(secrets);
    }
    if (prepared === null || prepared === undefined) return;
    const path = typeof prepared.path === 'string' ? prepared.path : '';
    if (typeof prepared.token !== 'string') {
      await this.finish(
        prepared.alreadyOpen === true ? { key: ALREADY_OPEN } : { key: '{{v0}}: {{v1}}', label: kind === 'copy' ? COPY_VERIFIED : OPENED_VERIFIED, path },
      );
      return;
    }
    let load: SessionLoad;
    try {
      checkWorkspace(JSON.parse(prepared.raw ?? '') as Workspace);
      load = await this.host.invoke<SessionLoad>('activate_archive', { ...ids(), token: prepared.token });
    } catch (error) {
      await this.host.invoke('cancel_prepared_archive').catch(() => undefined);
      throw error;
    }
    this.session.switched(load);
    this.activated();
    await this.finish({ key: '{{v0}}: {{v1}}', label: kind === 'copy' ? COPY_VERIFIED : OPENED_VERIFIED, path });
  }

  /** The unlock loop; false when the user cancelled it. */
  private async unlockLoop(): Promise<boolean> {
    try {
      await this.session.unlock();
    } catch (error) {
      if (error === UNLOCK_CANCELLED) return false;
      throw error;
    }
    this.activated();
    return true;
  }

  private async finish(message: ActionMessage): Promise<void> {
    const info = await this.host.invoke<ArchiveInfo>('archive_info').catch(() => null);
    if (info && typeof info === 'object') this.session.setInfo(info);
    this.set({ ...this.state, message: message.path !== undefined && message.key !== '{{v0}}: {{v1}}' ? { key: '{{v0}}: {{v1}}', label: message.key, path: message.path } : message });
  }

  private set(state: ActionState): void {
    this.state = state;
    for (const listener of [...this.listeners]) listener();
  }
}
