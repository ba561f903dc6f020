import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeHost, settle } from '../testing/fakeHost';
import { notebook } from '../testing/notebooks';
import { PENDING_CHANGES } from '../management/archiveActions';
import { CANCELLED, EXPORTED, MarkdownExport, POLL_MS, PROGRESS_DELAY_MS, type Clock } from './markdownExport';
import { testSession } from '../testing/session';

/** A clock the test moves by hand. */
class ManualClock implements Clock {
  private now = 0;
  private timers: { at: number; run: () => void; id: number }[] = [];
  private next = 0;
  set(run: () => void, ms: number): unknown {
    this.next += 1;
    this.timers.push({ at: this.now + ms, run, id: this.next });
    return this.next;
  }
  clear(handle: unknown): void {
    this.timers = this.timers.filter((timer) => timer.id !== handle);
  }
  async advance(ms: number): Promise<void> {
    const end = this.now + ms;
    for (;;) {
      const due = this.timers.filter((timer) => timer.at <= end).sort((a, b) => a.at - b.at)[0];
      if (!due) break;
      this.timers = this.timers.filter((timer) => timer !== due);
      this.now = due.at;
      due.run();
      await settle();
    }
    this.now = end;
  }
}

async function setup(encrypted: boolean) {
  const host = new FakeHost();
  host.on('load_workspace', () => ({
    raw: JSON.stringify(notebook(1)),
    session: 's1',
    info: { kind: 'sqlite', path: '/a.velmoranotes', encrypted },
  }));
  const session = testSession(host);
  await session.load();
  const clock = new ManualClock();
  const exporter = new MarkdownExport(host, session, true, clock);
  host.calls.length = 0;
  return { host, session, exporter, clock };
}

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

const commands = (host: FakeHost) => host.calls.map((call) => call.command);

describe('markdown export', () => {
  it('exports a plain notebook at once with the saved session and revision', async () => {
    const { host, exporter } = await setup(false);
    host.on('export_markdown', () => ({ path: '/home/u/Quaderno', folders: 1, lessons: 2, images: 0 }));
    await exporter.start();
    expect(commands(host)).toEqual(['export_markdown']);
    expect(host.calls[0]!.args).toEqual({ session: 's1', revision: 0, consent: false });
    expect(exporter.snapshot()).toMatchObject({ phase: 'idle', message: { key: EXPORTED, path: '/home/u/Quaderno' } });
  });

  it('asks an encrypted notebook for consent before anything reaches the native side', async () => {
    const { host, exporter } = await setup(true);
    host.on('export_markdown', () => ({ path: '/q' }));
    const running = exporter.start();
    await settle();
    expect(exporter.snapshot().phase).toBe('consent');
    expect(commands(host)).toEqual([]);

    exporter.answerConsent(false);
    await running;
    expect(commands(host)).toEqual([]);
    expect(exporter.snapshot()).toMatchObject({ phase: 'idle', message: null, error: null });

    const again = exporter.start();
    await settle();
    exporter.answerConsent(true);
    await again;
    expect(commands(host)).toEqual(['export_markdown']);
    expect(host.calls[0]!.args.consent).toBe(true);
  });

  it('shows progress only after a moment, polls it, and cancels through the native side', async () => {
    const { host, exporter, clock } = await setup(false);
    host.hold('export_markdown');
    let done = 0;
    host.on('export_progress', () => ({ running: true, done: (done += 1), total: 5 }));
    host.on('cancel_export', () => {
      host.called('export_markdown')[0]!.reject(CANCELLED);
    });
    const running = exporter.start();
    await settle();
    expect(exporter.snapshot()).toMatchObject({ phase: 'running', showProgress: false });
    await clock.advance(PROGRESS_DELAY_MS);
    expect(exporter.snapshot().showProgress).toBe(true);
    expect(exporter.snapshot().total).toBe(5);
    const seen = exporter.snapshot().done;
    await clock.advance(POLL_MS * 2);
    expect(exporter.snapshot().done).toBeGreaterThan(seen);

    exporter.cancel();
    expect(exporter.snapshot().phase).toBe('cancelling');
    await running;
    expect(commands(host)).toContain('cancel_export');
    expect(exporter.snapshot()).toMatchObject({ phase: 'idle', error: null, message: { key: CANCELLED } });
    const polls = host.called('export_progress').length;
    await clock.advance(POLL_MS * 5);
    expect(host.called('export_progress').length).toBe(polls);
  });

  it('ends quietly when the folder choice is cancelled and reports failures as they are', async () => {
    const { host, exporter } = await setup(false);
    await exporter.start();  // the fake host answers null: no folder chosen
    expect(exporter.snapshot()).toMatchObject({ phase: 'idle', message: null, error: null });

    host.on('export_markdown', () => {
      throw 'Esportazione rifiutata: la destinazione esiste già; scegli un nuovo nome, nessun file sovrascritto';
    });
    await exporter.start();
    expect(exporter.snapshot().error).toContain('la destinazione esiste già');
  });

  it('refuses while changes cannot be saved', async () => {
    const { host, session, exporter } = await setup(false);
    for (const save of ['save_patch', 'save_workspace']) {
      host.on(save, () => {
        throw '[VL_DISK_FULL]';
      });
    }
    session.update((workspace) => ({ ...workspace, title: workspace.title + '!' }));
    await exporter.start();
    expect(exporter.snapshot().error).toBe(PENDING_CHANGES);
    expect(host.called('export_markdown')).toEqual([]);
  });
});
