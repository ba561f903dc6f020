// Orders saves: one in flight, strictly increasing revisions, and every change kept until a
// save of it (or of something newer) succeeded. Asynchronous jobs such as image imports keep
// the queue dirty; a flush waits for the running ones first. A failed job keeps the queue dirty
// but blocks nothing: the notebook's other changes keep saving, and the job runs again only when
// asked to (`retryFailed`).

export const SWITCH_WHILE_DIRTY = 'Attendi il salvataggio prima di cambiare archivio.';

export interface Entry<T> {
  value: T;
  revision: number;
}

/**
 * Saves one entry. A save that needs several commits asks `allocate` for each further revision
 * and reports every commit through `committed`, so that the queue always knows the last
 * revision the native side confirmed.
 */
export type Saver<T> = (
  value: T,
  revision: number,
  allocate: () => number,
  committed: (revision: number) => void,
) => Promise<void>;

export interface Job {
  readonly run: () => Promise<void>;
  readonly cancel: (() => void) | undefined;
  active: Promise<void> | null;
  failed: unknown;
}

export class SaveQueue<T> {
  private latest = 0;
  private committed = 0;
  private pending: Entry<T> | null = null;
  private readonly jobs = new Set<Job>();
  private running: Promise<void> | null = null;
  // Bumped when a new session starts: answers that belong to the old one change nothing.
  private generation = 0;
  private readonly listeners = new Set<() => void>();

  constructor(private readonly saver: Saver<T>) {}

  get dirty(): boolean {
    return this.latest !== this.committed || this.pending !== null || this.jobs.size > 0;
  }

  get savedRevision(): number {
    return this.committed;
  }

  get latestRevision(): number {
    return this.latest;
  }

  get taskCount(): number {
    return this.jobs.size;
  }

  /** Jobs whose last run failed, oldest first. */
  get failedJobs(): readonly Job[] {
    return [...this.jobs].filter((job) => job.failed !== undefined && job.active === null);
  }

  /** Whether every queued snapshot is saved (jobs aside). */
  get snapshotsSaved(): boolean {
    return this.latest === this.committed && this.pending === null;
  }

  get flushing(): boolean {
    return this.running !== null;
  }

  get pendingEntry(): Readonly<Entry<T>> | null {
    return this.pending;
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  /** Queues a snapshot of the notebook; it replaces any snapshot not yet sent. */
  enqueue(value: T): number {
    this.latest += 1;
    this.pending = { value, revision: this.latest };
    this.changed();
    return this.latest;
  }

  /** Registers an asynchronous job and starts it. */
  track(run: () => Promise<void>, cancel?: () => void): Job {
    const job: Job = { run, cancel, active: null, failed: undefined };
    this.jobs.add(job);
    this.start(job);
    this.changed();
    return job;
  }

  /** Cancels a job (for example an image import the user gave up); it no longer keeps the queue dirty. */
  cancel(job: Job): void {
    if (!this.jobs.delete(job)) return;
    try {
      job.cancel?.();
    } finally {
      this.changed();
    }
  }

  /** Runs every failed job again; the next flush waits for them. */
  retryFailed(): void {
    for (const job of this.failedJobs) {
      job.failed = undefined;
      this.start(job);
    }
    this.changed();
  }

  /** Saves everything queued. Single flight: a second call joins the flush in progress. */
  flush(): Promise<void> {
    if (this.running) return this.running;
    const running = this.drain().finally(() => {
      if (this.running === running) this.running = null;
      this.changed();
    });
    this.running = running;
    return running;
  }

  /** Starts a new session: numbering restarts and answers of the old session are ignored. */
  restart(): void {
    this.generation += 1;
    this.latest = 0;
    this.committed = 0;
    this.pending = null;
    this.running = null;
    this.changed();
  }

  /** Before an archive switch: refused while anything is unsaved or being saved. */
  reset(): void {
    if (this.dirty || this.running) throw SWITCH_WHILE_DIRTY;
    this.restart();
  }

  private start(job: Job): Promise<void> {
    const active = (async () => {
      try {
        await job.run();
        job.failed = undefined;
        this.jobs.delete(job);
      } catch (error) {
        job.failed = error;
        throw error;
      } finally {
        job.active = null;
        this.changed();
      }
    })();
    // The failure is kept on the job and reported by the next flush.
    active.catch(() => undefined);
    job.active = active;
    return active;
  }

  private async drain(): Promise<void> {
    const generation = this.generation;
    const current = () => generation === this.generation;
    for (;;) {
      // A job that fails while the flush waits stays failed: it is reported, and saving goes on.
      for (const job of [...this.jobs]) {
        if (this.jobs.has(job) && job.active) await job.active.catch(() => undefined);
      }
      if (!current()) return;
      const entry = this.pending;
      if (entry === null) {
        if ([...this.jobs].some((job) => job.active)) continue;
        return;
      }
      this.pending = null;
      // Part of an earlier attempt may have committed under later revisions; the native side
      // accepts only revisions above the last one it saved.
      if (entry.revision <= this.committed) entry.revision = ++this.latest;
      try {
        await this.saver(entry.value, entry.revision, () => ++this.latest, (revision) => {
          if (current() && revision > this.committed) this.committed = revision;
        });
      } catch (error) {
        if (current() && this.pending === null) this.pending = entry;
        throw error;
      }
      if (!current()) return;
      this.changed();
    }
  }

  private changed(): void {
    for (const listener of [...this.listeners]) listener();
  }
}
