import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { SaveQueue } from '../repository/saveQueue';
import { settle } from '../testing/fakeHost';
import { MediaJobs, mediaJobsOf, type JobHost } from './mediaJobs';

// Runs on the fake clock: `settle` plays every pending timer, so a check that nothing happened
// still holds however late it would have happened.
beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

const BUSY = '[VL_DB_BUSY] Archivio occupato o aperto in un’altra istanza. Attendi e riprova.';

function fixture() {
  const saved: number[] = [];
  const queue = new SaveQueue<number>(async (value, revision, _allocate, committed) => {
    saved.push(value);
    committed(revision);
  });
  const host: JobHost = {
    track: (run, cancel) => queue.track(run, cancel),
    queue,
    flush: () => queue.flush().then(() => true, () => false),
  };
  const jobs = new MediaJobs(host);
  let notified = 0;
  jobs.subscribe(() => (notified += 1));
  return { queue, host, jobs, saved, notified: () => notified };
}

/** A job body whose outcome the test decides, attempt by attempt. */
function scripted() {
  const attempts: { resolve(): void; reject(error: unknown): void }[] = [];
  const body = () => new Promise<void>((resolve, reject) => attempts.push({ resolve, reject }));
  return { attempts, body };
}

describe('MediaJobs', () => {
  it('counts running jobs, keeps the queue dirty while they run, and forgets finished ones', async () => {
    const { queue, jobs, notified } = fixture();
    const one = scripted();
    const two = scripted();
    jobs.run(one.body);
    jobs.run(two.body);
    expect(jobs.snapshot()).toEqual({ running: 2, failures: [], refusals: [] });
    expect(queue.dirty).toBe(true);
    one.attempts[0]!.resolve();
    await settle();
    expect(jobs.snapshot()).toEqual({ running: 1, failures: [], refusals: [] });
    two.attempts[0]!.resolve();
    await settle();
    expect(jobs.snapshot()).toEqual({ running: 0, failures: [], refusals: [] });
    expect(queue.dirty).toBe(false);
    expect(notified()).toBeGreaterThan(0);
  });

  it('keeps a failed job with its message until a retry (a save) succeeds', async () => {
    const { queue, jobs, saved } = fixture();
    const job = scripted();
    jobs.run(job.body);
    job.attempts[0]!.reject(BUSY);
    await settle();
    expect(jobs.snapshot()).toEqual({ running: 0, failures: [{ id: 1, error: BUSY }], refusals: [] });
    queue.enqueue(7);
    expect(queue.dirty).toBe(true);

    const retried = jobs.retry();
    await settle();
    expect(job.attempts).toHaveLength(2);
    expect(jobs.snapshot()).toEqual({ running: 1, failures: [], refusals: [] });
    expect(saved).toEqual([]); // the save waits for the job
    job.attempts[1]!.resolve();
    expect(await retried).toBe(true);
    expect(saved).toEqual([7]);
    expect(jobs.snapshot()).toEqual({ running: 0, failures: [], refusals: [] });
    expect(queue.dirty).toBe(false);
  });

  it('a failed retry answers false and the job stays', async () => {
    const { jobs } = fixture();
    const job = scripted();
    jobs.run(job.body);
    job.attempts[0]!.reject('uno');
    await settle();
    const retried = jobs.retry();
    await settle();
    job.attempts[1]!.reject('due');
    expect(await retried).toBe(false);
    expect(jobs.snapshot().failures).toEqual([{ id: 1, error: 'due' }]);
  });

  it('cancels only failed jobs, running their cancel step, and the queue is clean again', async () => {
    const { queue, jobs } = fixture();
    const failing = scripted();
    const running = scripted();
    const cancelled: string[] = [];
    jobs.run(failing.body, () => cancelled.push('failing'));
    jobs.run(running.body, () => cancelled.push('running'));
    failing.attempts[0]!.reject('no');
    await settle();
    jobs.cancelFailed();
    expect(cancelled).toEqual(['failing']);
    expect(jobs.snapshot()).toEqual({ running: 1, failures: [], refusals: [] });
    running.attempts[0]!.resolve();
    await settle();
    expect(queue.dirty).toBe(false);
  });

  it('a job cancelled while it runs changes nothing when it later fails', async () => {
    const { queue, jobs } = fixture();
    const job = scripted();
    const id = jobs.run(job.body);
    jobs.cancel(id);
    expect(jobs.count).toBe(0);
    job.attempts[0]!.reject('late');
    await settle();
    expect(jobs.snapshot()).toEqual({ running: 0, failures: [], refusals: [] });
    expect(queue.dirty).toBe(false);
  });

  it('lets a job refused for its image go at once, with its message until closed, and saves past it', async () => {
    const { queue, jobs, saved } = fixture();
    const cleaned: string[] = [];
    const table = [
      'PNG incompleto o dati extra non supportati',
      'Formato non supportato: usa PNG o JPEG',
      'Risoluzione eccessiva: massimo 16 megapixel, lato massimo 8192 px',
      'Immagine corrotta: Premature end of JPEG file',
      'Immagine non leggibile: No such file or directory',
    ];
    for (const message of table) {
      const job = scripted();
      jobs.run(job.body, (reason) => cleaned.push(`${message} ${reason}`));
      job.attempts[0]!.reject(message);
    }
    queue.enqueue(3);
    await settle();
    expect(await jobs.retry()).toBe(true);
    expect(saved).toEqual([3]);
    expect(queue.dirty).toBe(false);
    expect(jobs.snapshot().failures).toEqual([]);
    expect(jobs.snapshot().refusals.map((refusal) => refusal.error)).toEqual(table);
    expect(cleaned).toEqual(table.map((message) => `${message} refused`));
    jobs.dismiss(jobs.snapshot().refusals[0]!.id);
    expect(jobs.snapshot().refusals).toHaveLength(4);
  });

  it('is one per session', () => {
    const { host } = fixture();
    expect(mediaJobsOf(host)).toBe(mediaJobsOf(host));
  });
});
