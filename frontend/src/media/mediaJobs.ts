// Image work that must finish before the notebook counts as saved (imports, clipboard reads,
// clipboard writes) runs as tracked jobs of the save queue: saving and closing wait for them. A
// failed job stays in the queue, keeping the notebook unsaved, until the user retries it (a save
// runs failed jobs again) or cancels it.
//
//   const jobs = mediaJobsOf(session);          // one per session
//   jobs.run(async () => { ... }, onCancel?)    // onCancel: abandon a clipboard request, forget a range
//   jobs.snapshot() → { running, failures: [{ id, error }] }   jobs.subscribe(listener)
//   jobs.retry()   jobs.cancelFailed()
import type { Job } from '../repository/saveQueue';
import { messageOf } from '../i18n/display';

/** The part of the notebook session the jobs need. */
export interface JobHost {
  track(run: () => Promise<void>, cancel?: () => void): Job;
  readonly queue: { cancel(job: Job): void };
  flush(): Promise<boolean>;
}

export interface MediaFailure {
  id: number;
  error: string;
}

export interface MediaJobsSnapshot {
  /** Jobs started and not yet finished nor failed. */
  running: number;
  failures: readonly MediaFailure[];
}

interface Tracked {
  id: number;
  job: Job | null;
  state: 'running' | 'failed';
  error: string;
}

export class MediaJobs {
  private readonly jobs = new Map<number, Tracked>();
  private readonly listeners = new Set<() => void>();
  private next = 0;
  private cached: MediaJobsSnapshot | null = null;

  constructor(private readonly host: JobHost) {}

  /** Starts `body` as a tracked job; `cancel` runs when the user gives the job up. */
  run(body: () => Promise<void>, cancel?: () => void): number {
    const tracked: Tracked = { id: ++this.next, job: null, state: 'running', error: '' };
    this.jobs.set(tracked.id, tracked);
    // A retry runs the same job again through the save queue; every run passes through here.
    const run = async () => {
      if (!this.jobs.has(tracked.id)) return;
      this.set(tracked, 'running', '');
      try {
        await body();
      } catch (error) {
        if (this.jobs.has(tracked.id)) this.set(tracked, 'failed', messageOf(error));
        throw error;
      }
      this.jobs.delete(tracked.id);
      this.changed();
    };
    tracked.job = this.host.track(run, () => {
      this.jobs.delete(tracked.id);
      this.changed();
      cancel?.();
    });
    this.changed();
    return tracked.id;
  }

  snapshot(): MediaJobsSnapshot {
    if (this.cached === null) {
      const all = [...this.jobs.values()];
      this.cached = {
        running: all.filter((job) => job.state === 'running').length,
        failures: all.filter((job) => job.state === 'failed').map(({ id, error }) => ({ id, error })),
      };
    }
    return this.cached;
  }

  get count(): number {
    return this.jobs.size;
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  /** "Riprova importazione": a save, which runs the failed jobs again first. */
  retry(): Promise<boolean> {
    return this.host.flush();
  }

  /** "Annulla importazione": gives up every failed job. */
  cancelFailed(): void {
    for (const tracked of [...this.jobs.values()]) {
      if (tracked.state === 'failed' && tracked.job) this.host.queue.cancel(tracked.job);
    }
  }

  /** Gives up one job, running or failed. */
  cancel(id: number): void {
    const tracked = this.jobs.get(id);
    if (tracked?.job) this.host.queue.cancel(tracked.job);
  }

  private set(tracked: Tracked, state: Tracked['state'], error: string): void {
    tracked.state = state;
    tracked.error = error;
    this.changed();
  }

  private changed(): void {
    this.cached = null;
    for (const listener of [...this.listeners]) listener();
  }
}

const bySession = new WeakMap<JobHost, MediaJobs>();

/** The media jobs of a session (made on first use). */
export function mediaJobsOf(host: JobHost): MediaJobs {
  let jobs = bySession.get(host);
  if (!jobs) {
    jobs = new MediaJobs(host);
    bySession.set(host, jobs);
  }
  return jobs;
}
