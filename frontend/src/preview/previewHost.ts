// Outside the desktop application the editor keeps its notebook in browser storage. This host
// answers the same commands as the native side for what the editor needs, with the same
// guarantees in small: the previous version is kept, damaged copies are set aside rather than
// overwritten, a notebook changed by another window is never overwritten, and every write is
// read back before it counts as saved.
import type { ArchiveInfo, CommandHost, SessionLoad } from '../repository/repository';
import type { KeyValueStorage } from '../i18n/i18n';
import { validateDocument } from '../notebook/validate';
import { newId } from '../notebook/ids';
import type { PreviewAssets } from './assets';

export const WORKSPACE_KEY = 'velmora-notes.workspace.v1';
export const BACKUP_KEY = WORKSPACE_KEY + '.backup';
export const PREVIEW_PATH = 'Anteprima browser';

export const CHANGED_ELSEWHERE =
  'Archivio modificato fuori da questa finestra. Salvataggio bloccato; le modifiche restano in memoria.';
export const VERIFY_FAILED = 'Verifica dopo scrittura fallita';
export const STALE_WRITE = 'Sessione o revisione obsoleta: scrittura rifiutata';
export const DISK_FULL = '[VL_DISK_FULL] Spazio disponibile insufficiente. Libera spazio e riprova.';
export const STORAGE_IO = '[VL_STORAGE_IO] Operazione sul file non completata. Verifica disco e accesso, poi riprova.';

export type LockRunner = <T>(name: string, body: () => Promise<T>) => Promise<T>;

/** The browser's cross-window lock where it exists; a plain call elsewhere. */
export const browserLock: LockRunner = (name, body) => {
  const locks = typeof navigator !== 'undefined' ? (navigator as Navigator & { locks?: LockManager }).locks : undefined;
  return locks ? (locks.request(name, body) as ReturnType<typeof body>) : body();
};

function storageFailure(error: unknown): string {
  const name = error instanceof DOMException || error instanceof Error ? error.name : '';
  return name === 'QuotaExceededError' ? DISK_FULL : STORAGE_IO;
}

export class PreviewHost implements CommandHost {
  private session = '';
  private revision = 0;
  private observed: string | null = null;

  constructor(
    private readonly storage: KeyValueStorage,
    private readonly lock: LockRunner = browserLock,
    private readonly assets?: PreviewAssets,
  ) {}

  async invokeBytes<T>(command: string, bytes: Uint8Array): Promise<T> {
    if (command !== 'import_asset' || !this.assets) throw 'Gli archivi .velmoranotes richiedono l’app desktop.';
    return (await this.assets.import(bytes)) as T;
  }

  info(): ArchiveInfo {
    return { kind: 'preview', path: PREVIEW_PATH, encrypted: false, locked: false, legacyCleanupDetected: false };
  }

  async invoke<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
    switch (command) {
      case 'startup_archive':
        return null as T;
      case 'archive_info':
        return this.info() as T;
      case 'load_workspace':
        return (await this.load()) as T;
      case 'save_workspace':
        await this.save(String(args.raw), String(args.session), Number(args.revision));
        return null as T;
      case 'inspect_recovery':
        return { backupAvailable: this.read(BACKUP_KEY) !== null, message: '', files: [] } as T;
      case 'ui_language_preferences':
        return [] as T;
      case 'read_asset':
        if (this.assets) return (await this.assets.read(args.hash)) as T;
        break;
      case 'asset_info':
        if (this.assets) return (await this.assets.info(args.hash)) as T;
        break;
      case 'asset_needs_recovery':
        // One copy only: bytes that fail their hash are reported as missing, never as recoverable.
        if (this.assets) return false as T;
        break;
      case 'set_ui_language':
      case 'frontend_ready':
      case 'cancel_close':
      case 'exit_after_save':
        return null as T;
      default:
        break;
    }
    throw 'Gli archivi .velmoranotes richiedono l’app desktop.';
  }

  private read(key: string): string | null {
    try {
      return this.storage.getItem(key);
    } catch (error) {
      throw storageFailure(error);
    }
  }

  private write(key: string, value: string): void {
    try {
      this.storage.setItem(key, value);
    } catch (error) {
      throw storageFailure(error);
    }
  }

  /** Keeps a copy of a suspicious text under a name nothing else writes to. */
  private setAside(which: 'primary' | 'backup', text: string): void {
    this.write(`${WORKSPACE_KEY}.${which}.preserved.${newId()}`, text);
  }

  private async load(): Promise<SessionLoad> {
    return this.lock(WORKSPACE_KEY, async () => {
      let raw = this.read(WORKSPACE_KEY);
      if (raw !== null && validateDocument(raw) !== null) {
        const problem = validateDocument(raw)!;
        this.setAside('primary', raw);
        const backup = this.read(BACKUP_KEY);
        if (backup === null || validateDocument(backup) !== null) {
          if (backup !== null) this.setAside('backup', backup);
          throw problem;
        }
        // The damaged text stays where it is until the first save replaces it; its copy is kept.
        this.observed = raw;
        raw = backup;
      } else {
        this.observed = raw;
      }
      this.session = newId();
      this.revision = 0;
      return { raw, session: this.session, info: this.info() };
    });
  }

  private async save(raw: string, session: string, revision: number): Promise<void> {
    if (session !== this.session || !(revision > this.revision)) throw STALE_WRITE;
    const problem = validateDocument(raw);
    if (problem !== null) throw problem;
    await this.lock(WORKSPACE_KEY, async () => {
      const current = this.read(WORKSPACE_KEY);
      if (current !== this.observed) throw CHANGED_ELSEWHERE;
      if (current !== null && validateDocument(current) === null) this.write(BACKUP_KEY, current);
      this.write(WORKSPACE_KEY, raw);
      if (this.read(WORKSPACE_KEY) !== raw) throw VERIFY_FAILED;
      this.observed = raw;
      this.revision = revision;
    });
  }
}
