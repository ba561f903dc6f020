// Image work that must finish before the notebook counts as saved (imports, clipboard reads,
// clipboard writes) runs as tracked jobs of the save queue: saving and closing wait for the
// running ones. A job that failed for a reason a retry could mend (the archive was busy, the
// disk full) stays in the queue until the user retries or cancels it; it holds back only itself,
// never the notebook's other changes. A job refused for the image itself (an incomplete PNG, an
// unsupported format, too many pixels) can never succeed: it leaves the queue at once and its
// message stays until the user closes it.
//
//   const jobs = mediaJobsOf(session);          // one per session
//   jobs.run(async () => { ... }, onCancel?)    // onCancel: abandon a clipboard request, forget a range
//   jobs.snapshot() → { running, failures: [{ id, error }], refusals: [{ id, error }] }
//   jobs.subscribe(listener)   jobs.retry()   jobs.cancelFailed()   jobs.dismiss(id)
import type { Job } from '../repository/saveQueue';
import { messageOf } from '../i18n/display';

/** The part of the notebook session the jobs need. */
export interface JobHost {
  track(run: () => Promise<void>, cancel?: () => void): Job;
  readonly queue: { cancel(job: Job): void; retryFailed(): void };
  flush(): Promise<boolean>;
}

// The beginnings of the texts that refuse an image for what it is (the native image check, the
// editor's own sniffing and paste rules): running the job again gives the same answer.
const IMAGE_REFUSALS = [
  'PNG ',
  'Formato non supportato',
  'Risoluzione eccessiva',
  'Immagine troppo grande',
  'Immagine vuota',
  'Immagine corrotta',
  'Immagine non valida',
  'Immagine non leggibile',
  'Immagine HTML non supportata',
  'Immagini remote non caricate',
  'Nessuna immagine PNG/JPEG',
  'La clipboard non contiene',
];

/** Whether a job's failure refuses the image itself, so that retrying cannot help. */
export function isImageRefusal(message: string): boolean {
  return IMAGE_REFUSALS.some((prefix) => message.startsWith(prefix));
}

export interface MediaFailure {
  id: number;
  error: string;
}

export interface MediaJobsSnapshot {
  /** Jobs started and not yet finished nor failed. */
  running: number;
  failures: readonly MediaFailure[];
  /** Jobs refused for the image itself: gone from the queue, their messages shown until closed. */
  refusals: readonly MediaFailure[];
}

interface Tracked {
  id: number;
  job: Job | null;
  state: 'running' | 'failed';
  error: string;
}

export class MediaJobs {
  private readonly jobs = new Map<number, Tracked>();
  private refusals: MediaFailure[] = [];
  private readonly listeners = new Set<() => void>();
  private next = 0;
  private cached: MediaJobsSnapshot | null = null;

  constructor(private readonly host: JobHost) {}

  /**
   * Starts `body` as a tracked job; `cancel` cleans up after a job the user gave up ('user') or
   * one refused for its image ('refused').
   */
  run(body: () => Promise<void>, cancel?: (reason: 'user' | 'refused') => void): number {
    const tracked: Tracked = { id: ++this.next, job: null, state: 'running', error: '' };
    this.jobs.set(tracked.id, tracked);
    // A retry runs the same job again through the save queue; every run passes through here.
    const run = async () => {
      if (!this.jobs.has(tracked.id)) return;
      this.set(tracked, 'running', '');
      try {
        await body();
      } catch (error) {
        if (!this.jobs.has(tracked.id)) throw error;
        const message = messageOf(error);
        if (isImageRefusal(message)) {
          // Finished, with a refusal: the queue forgets it (running `cancel` for its clean-up).
          this.refusals = [...this.refusals, { id: tracked.id, error: message }];
          this.jobs.delete(tracked.id);
          this.changed();
          cancel?.('refused');
          return;
        }
        this.set(tracked, 'failed', message);
        throw error;
      }
      this.jobs.delete(tracked.id);
      this.changed();
    };
    tracked.job = this.host.track(run, () => {
      this.jobs.delete(tracked.id);
      this.changed();
      cancel?.('user');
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
        refusals: this.refusals,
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

  /** "Riprova importazione": runs the failed jobs again, then saves; true when nothing failed. */
  async retry(): Promise<boolean> {
    this.host.queue.retryFailed();
    const saved = await this.host.flush();
    return saved && this.snapshot().failures.length === 0;
  }

  /** Closes the message of a job refused for its image. */
  dismiss(id: number): void {
    const kept = this.refusals.filter((refusal) => refusal.id !== id);
    if (kept.length === this.refusals.length) return;
    this.refusals = kept;
    this.changed();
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
