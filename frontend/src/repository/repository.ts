// The bridge between the notebook in memory and the stored one: takes over load results, saves
// whole notebooks or incremental patches, and fetches lessons of incremental archives on demand.
// Every answer is checked against the epoch, session and revision it was asked under, so a late
// answer from an earlier session or load can never overwrite newer state.
import type { AssetMeta, Lesson, Workspace } from '../notebook/types';
import { deepCopy } from '../notebook/types';
import {
  MAX_OPERATION_BYTES,
  MAX_PATCH_DOCUMENTS,
  activeLesson,
  checkLesson,
  checkWorkspace,
  isLazy,
  lessonDocument,
  metadataOf,
} from '../notebook/check';
import { utf8Length } from '../notebook/json';
import { INVALID_PREFIX } from '../notebook/validate';
import { isRuleRefusal, plainRefusal } from '../notebook/limits';
import { messageOf } from '../i18n/display';
import { PageIndex, readPage, type Page } from '../tree/search';

export interface CommandHost {
  invoke<T>(command: string, args?: Record<string, unknown>): Promise<T>;
  /** Commands whose argument is raw bytes (image import). */
  invokeBytes?<T>(command: string, bytes: Uint8Array): Promise<T>;
}

export interface ArchiveInfo {
  kind: 'sqlite' | 'legacy' | 'preview' | string;
  path?: string;
  encrypted?: boolean;
  locked?: boolean;
  legacyCleanupDetected?: boolean;
  [extra: string]: unknown;
}

export interface SessionLoad {
  raw: string | null;
  session: string;
  info?: ArchiveInfo | null;
}

export const STALE_LESSON = 'Risposta lezione obsoleta';
export const TOO_MANY_LESSONS = 'Operazione richiede troppe lezioni contemporanee';
export const LAZY_ONLY_SQLITE = 'Documento lazy ammesso solo dal repository SQLite';
export const STALE_PATCH = 'Snapshot obsoleto';
export const PATCH_TOO_LARGE = 'Operazione oltre 32 MB; salva prima la lezione corrente';
export const STALE_SAVE = 'Snapshot obsoleto: salvataggio rifiutato';
export const NOT_LOADED = 'Archivio non caricato: salvataggio rifiutato';

const CACHE_LESSONS = 2;
const CACHE_BYTES = 16_000_000;
const RESOLVE_TRIES = 4;

/** Thrown by a change that needs a lesson of a lazy notebook that is not in memory yet. */
export class LessonNotLoaded extends Error {
  constructor(readonly lessonId: string) {
    super(`Lesson ${lessonId} not loaded`);
  }
}

/** Signals that a save was answered for a session that is no longer current. */
export class SessionChanged extends Error {}

export function json(value: unknown): string {
  return JSON.stringify(value);
}

function collectAssetRefs(node: unknown, into: Set<string>): void {
  if (!node || typeof node !== 'object') return;
  const item = node as { type?: unknown; attrs?: { assetId?: unknown }; content?: unknown };
  if (item.type === 'managedImage' && typeof item.attrs?.assetId === 'string') into.add(item.attrs.assetId);
  if (Array.isArray(item.content)) for (const child of item.content) collectAssetRefs(child, into);
}

function assetRefs(lesson: Lesson): Set<string> {
  const refs = new Set<string>();
  for (const image of lesson.images ?? []) refs.add(image.assetId);
  for (const bubble of Object.values(lesson.bubbles ?? {})) collectAssetRefs(bubble.content, refs);
  return refs;
}

interface Patch {
  metadata: boolean;
  documents: Lesson[];
}

/** A lesson whose changes the document rules refuse: it stays out of every save until it changes. */
export interface RefusedLesson {
  id: string;
  title: string;
  /** The refusal as the user reads it. */
  message: string;
  /** The refused lesson's JSON: the same lesson is not checked or sent again. */
  json: string;
}

/**
 * Splits the changed lessons into patches of at most four. Lessons the stored tree already
 * knows and whose images are already in the stored catalog can go ahead on their own; new
 * lessons and lessons using new images must travel with the metadata that introduces them,
 * so they go in the last patch together with it.
 */
export function planPatches(
  changed: Lesson[],
  metadata: boolean,
  storedLessons: ReadonlySet<string>,
  storedAssets: ReadonlySet<string>,
): Patch[] {
  if (changed.length <= MAX_PATCH_DOCUMENTS) return [{ metadata, documents: changed }];
  const independent: Lesson[] = [];
  const withMetadata: Lesson[] = [];
  for (const lesson of changed) {
    const known = storedLessons.has(lesson.id) && [...assetRefs(lesson)].every((hash) => storedAssets.has(hash));
    (known ? independent : withMetadata).push(lesson);
  }
  if (withMetadata.length > MAX_PATCH_DOCUMENTS) throw INVALID_PREFIX + 'massimo 4 lezioni modificate per operazione';
  const room = MAX_PATCH_DOCUMENTS - withMetadata.length;
  const last = [...withMetadata, ...independent.splice(Math.max(0, independent.length - room))];
  const patches: Patch[] = [];
  for (let i = 0; i < independent.length; i += MAX_PATCH_DOCUMENTS) {
    patches.push({ metadata: false, documents: independent.slice(i, i + MAX_PATCH_DOCUMENTS) });
  }
  patches.push({ metadata, documents: last });
  return patches;
}

export class WorkspaceRepository {
  info: ArchiveInfo | null = null;
  session = '';
  revision = 0;
  needsSave = false;
  observed: string | null = null;
  readonly lessonBase = new Map<string, string>();
  metadataBase = '';
  readonly uncertain = new Set<string>();
  uncertainMetadata = false;
  /** Lessons left out of saving because the document rules refuse them, by lesson id. */
  readonly refused = new Map<string, RefusedLesson>();
  /** Least recently used first. */
  readonly cache = new Map<string, Lesson>();
  readonly pendingLoads = new Map<string, Promise<Lesson>>();
  epoch = 0;
  loading: Promise<Workspace> | null = null;
  /** The in-page search over the notebook as last saved (stores without a search index). */
  private readonly pageIndex = new PageIndex();

  constructor(private readonly host: CommandHost) {}

  /** Takes over a load, activation or restore result; throws the message when it cannot. */
  accept(load: SessionLoad, starter: () => Workspace): Workspace {
    if (load.info) this.info = load.info;
    let workspace: Workspace;
    let needsSave: boolean;
    if (load.raw === null || load.raw === undefined) {
      workspace = checkWorkspace(starter());
      needsSave = true;
    } else {
      let parsed: Workspace;
      try {
        parsed = JSON.parse(load.raw) as Workspace;
      } catch (error) {
        throw `JSON non valido: ${error instanceof Error ? error.message : String(error)}`;
      }
      if (parsed && typeof parsed === 'object' && isLazy(parsed) && this.info?.kind !== 'sqlite') {
        throw LAZY_ONLY_SQLITE;
      }
      workspace = checkWorkspace(parsed);
      needsSave = json(workspace) !== json(parsed);
    }
    this.observed = load.raw ?? null;
    this.session = load.session;
    this.revision = 0;
    this.needsSave = needsSave;
    this.uncertain.clear();
    this.uncertainMetadata = false;
    this.refused.clear();
    this.lessonBase.clear();
    this.cache.clear();
    this.pendingLoads.clear();
    this.metadataBase = '';
    this.epoch += 1;
    if (isLazy(workspace)) {
      this.lessonBase.set(workspace.id, json(activeLesson(workspace)));
      this.metadataBase = json(metadataOf(workspace));
    }
    return workspace;
  }

  /** Saves one queued snapshot under the given revision (see SaveQueue). */
  save(value: Workspace, revision: number, allocate: () => number, committed: (revision: number) => void): Promise<void> {
    return isLazy(value) ? this.savePatch(value, revision, allocate, committed) : this.saveWhole(value, revision, committed);
  }

  private changedLessons(value: Workspace): Lesson[] {
    const lessons = [activeLesson(value), ...Object.values(value.navigation?.documents ?? {}).map(lessonDocument)];
    return lessons.filter((lesson) => json(lesson) !== this.lessonBase.get(lesson.id) || this.uncertain.has(lesson.id));
  }

  private async savePatch(
    value: Workspace,
    revision: number,
    allocate: () => number,
    committed: (revision: number) => void,
  ): Promise<void> {
    if (revision <= this.revision) throw STALE_PATCH;
    const changed = this.admitted(this.changedLessons(value), value);
    const metadata = metadataOf(value);
    const metadataText = json(metadata);
    const sendMetadata = metadataText !== this.metadataBase || this.uncertainMetadata;

    const stored = this.metadataBase === '' ? null : (JSON.parse(this.metadataBase) as ReturnType<typeof metadataOf>);
    const storedLessons = new Set((stored?.navigation.nodes ?? []).map((node) => node.id));
    const storedAssets = new Set(Object.keys((stored?.assets ?? {}) as Record<string, AssetMeta>));
    const patches = planPatches(changed, sendMetadata, storedLessons, storedAssets).map((patch) => {
      const raw = json({ metadata: patch.metadata ? metadata : null, documents: patch.documents });
      if (utf8Length(raw) > MAX_OPERATION_BYTES) throw PATCH_TOO_LARGE;
      return { ...patch, raw };
    });

    const epoch = this.epoch;
    const session = this.session;
    let unconfirmed = false;
    for (const [index, patch] of patches.entries()) {
      const patchRevision = index === 0 ? revision : allocate();
      try {
        await this.host.invoke('save_patch', { raw: patch.raw, session, revision: patchRevision });
        unconfirmed = false;
      } catch (error) {
        if (epoch === this.epoch && isRuleRefusal(messageOf(error)) && patch.documents.length > 0) {
          // The native side refused what the editor's check let through: these lessons stay out
          // of saving (retrying cannot change the answer) and the others go on.
          for (const lesson of patch.documents) this.refuse(lesson, messageOf(error));
          unconfirmed = true;
          continue;
        }
        if (epoch === this.epoch) {
          // The native side may or may not have committed: resend these in full next time.
          for (const lesson of patch.documents) {
            this.lessonBase.set(lesson.id, json(lesson));
            this.uncertain.add(lesson.id);
          }
          this.metadataBase = metadataText;
          this.uncertainMetadata = patch.metadata;
        }
        throw error;
      }
      if (epoch !== this.epoch) throw new SessionChanged('session changed during save');
      for (const lesson of patch.documents) {
        this.lessonBase.set(lesson.id, json(lesson));
        this.uncertain.delete(lesson.id);
        this.cache.delete(lesson.id);
      }
      if (patch.metadata) {
        this.metadataBase = metadataText;
        this.uncertainMetadata = false;
      }
      this.revision = patchRevision;
      committed(patchRevision);
    }
    if (unconfirmed) {
      // The last revision was refused: an empty patch confirms one, so the queue knows that
      // everything it can save is saved and a close can name the session's last revision.
      const emptyRevision = allocate();
      await this.host.invoke('save_patch', {
        raw: json({ metadata: null, documents: [] }),
        session,
        revision: emptyRevision,
      });
      if (epoch !== this.epoch) throw new SessionChanged('session changed during save');
      this.revision = emptyRevision;
      committed(emptyRevision);
    }
    this.needsSave = false;
  }

  /** The changed lessons the document rules accept; the others are recorded as refused. */
  private admitted(changed: Lesson[], value: Workspace): Lesson[] {
    const accepted: Lesson[] = [];
    for (const lesson of changed) {
      const before = this.refused.get(lesson.id);
      if (before !== undefined && before.json === json(lesson)) continue;
      try {
        checkLesson(lesson, value.archiveId, value.assets);
      } catch (error) {
        this.refuse(lesson, messageOf(error));
        continue;
      }
      this.refused.delete(lesson.id);
      accepted.push(lesson);
    }
    // A lesson that is no longer changed (put back to what is saved) is no longer refused.
    for (const id of [...this.refused.keys()]) {
      if (!changed.some((lesson) => lesson.id === id)) this.refused.delete(id);
    }
    return accepted;
  }

  private refuse(lesson: Lesson, message: string): void {
    this.refused.set(lesson.id, { id: lesson.id, title: lesson.title, message: plainRefusal(message), json: json(lesson) });
  }

  /** The lesson as last saved, for putting a refused lesson back. */
  async savedLesson(workspace: Workspace, lessonId: string): Promise<Lesson> {
    const base = this.lessonBase.get(lessonId);
    if (base !== undefined && !this.uncertain.has(lessonId)) return JSON.parse(base) as Lesson;
    return deepCopy(await this.fetchLesson(workspace, lessonId));
  }

  private async saveWhole(value: Workspace, revision: number, committed: (revision: number) => void): Promise<void> {
    checkWorkspace(value);
    if (revision <= this.revision) throw STALE_SAVE;
    if (this.session === '') throw NOT_LOADED;
    const raw = json(value);
    const epoch = this.epoch;
    await this.host.invoke('save_workspace', { raw, session: this.session, revision });
    if (epoch !== this.epoch) throw new SessionChanged('session changed during save');
    this.observed = raw;
    this.revision = revision;
    this.needsSave = false;
    committed(revision);
  }

  /** Puts a lesson of a lazy notebook into `documents`, fetching it when it is not cached. */
  async materialize(workspace: Workspace, lessonId: string): Promise<Workspace> {
    const navigation = workspace.navigation;
    if (!navigation || !isLazy(workspace) || lessonId === workspace.id || navigation.documents[lessonId]) {
      return workspace;
    }
    let lesson = this.cache.get(lessonId);
    if (!lesson) {
      let pending = this.pendingLoads.get(lessonId);
      if (!pending) {
        pending = this.fetchLesson(workspace, lessonId);
        this.pendingLoads.set(lessonId, pending);
        const forget = () => {
          if (this.pendingLoads.get(lessonId) === pending) this.pendingLoads.delete(lessonId);
        };
        pending.then(forget, forget);
      }
      lesson = await pending;
    }
    const node = navigation.nodes.find((item) => item.id === lessonId);
    this.cache.delete(lessonId);
    this.cache.set(lessonId, lesson);
    const document = { ...deepCopy(lesson), title: node?.title ?? lesson.title };
    return { ...workspace, navigation: { ...navigation, documents: { ...navigation.documents, [lessonId]: document } } };
  }

  private async fetchLesson(workspace: Workspace, lessonId: string): Promise<Lesson> {
    const epoch = this.epoch;
    const session = this.session;
    const revision = this.revision;
    const answer = await this.host.invoke<Lesson>('load_lesson', { id: lessonId, session, revision });
    if (
      epoch !== this.epoch ||
      session !== this.session ||
      revision !== this.revision ||
      !answer ||
      typeof answer !== 'object' ||
      answer.id !== lessonId
    ) {
      throw STALE_LESSON;
    }
    const lesson = lessonDocument(checkLesson(answer, workspace.archiveId, workspace.assets));
    this.lessonBase.set(lessonId, json(lesson));
    this.cache.set(lessonId, lesson);
    this.trimCache();
    return lesson;
  }

  /** Runs a change that may need lessons not yet in memory, loading them one by one. */
  async resolve(workspace: Workspace, change: (workspace: Workspace) => Workspace): Promise<Workspace> {
    let current = workspace;
    for (let attempt = 1; ; attempt += 1) {
      try {
        return change(current);
      } catch (error) {
        if (!(error instanceof LessonNotLoaded)) throw error;
        if (attempt >= RESOLVE_TRIES) throw TOO_MANY_LESSONS;
        current = await this.materialize(current, error.lessonId);
      }
    }
  }

  /**
   * One page of search hits over what is saved: the archive's index for SQLite archives (the
   * native side refuses a revision it has not saved), the in-page index otherwise.
   */
  async search(query: string, offset: number, limit: number): Promise<Page> {
    if (this.info?.kind === 'sqlite') {
      const page = await this.host.invoke<unknown>('search_archive', {
        session: this.session,
        revision: this.revision,
        query,
        offset,
        limit,
      });
      return readPage(page, offset);
    }
    return this.pageIndex.search(this.observed, query, offset, limit);
  }

  /** Rebuilds the archive's index, or drops the in-page one so the next search builds it afresh. */
  async rebuildSearch(): Promise<void> {
    if (this.info?.kind === 'sqlite') {
      await this.host.invoke('rebuild_search', { session: this.session, revision: this.revision });
      return;
    }
    this.pageIndex.drop();
  }

  /** Lazy notebooks keep in `documents` only lessons that differ from what is stored. */
  compact(workspace: Workspace): Workspace {
    const navigation = workspace.navigation;
    if (!navigation || !isLazy(workspace)) return workspace;
    for (const [id, lesson] of Object.entries(navigation.documents)) {
      this.cache.delete(id);
      this.cache.set(id, lessonDocument(lesson));
    }
    this.cache.delete(workspace.id);
    this.trimCache();
    const documents: Record<string, Lesson> = {};
    for (const [id, lesson] of Object.entries(navigation.documents)) {
      if (json(lessonDocument(lesson)) !== this.lessonBase.get(id) || this.uncertain.has(id)) documents[id] = lesson;
    }
    return { ...workspace, navigation: { ...navigation, documents } };
  }

  private trimCache(): void {
    const bytes = () => [...this.cache.values()].reduce((sum, lesson) => sum + utf8Length(json(lesson)), 0);
    while (this.cache.size > CACHE_LESSONS || (this.cache.size > 0 && bytes() > CACHE_BYTES)) {
      const oldest = this.cache.keys().next().value as string;
      this.cache.delete(oldest);
      this.lessonBase.delete(oldest);
    }
  }
}
