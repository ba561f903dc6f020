import { describe, expect, it } from 'vitest';
import { FakeHost } from '../testing/fakeHost';
import { notebook } from '../testing/notebooks';
import { LessonPng, MAX_PNG_SIDE, PNG_MARGIN, PNG_SAVED, PNG_TOO_LARGE, fitsPng, planPng, scaleOf } from './lessonPng';
import { testSession } from '../testing/session';

async function setup(native = true) {
  const host = new FakeHost();
  host.on('load_workspace', () => ({ raw: JSON.stringify(notebook(1)), session: 's1', info: { kind: 'sqlite', path: '/a' } }));
  const session = testSession(host);
  await session.load();
  host.calls.length = 0;
  return { host, session, exporter: new LessonPng(host, session, native) };
}

const box = (left: number, top: number, right: number, bottom: number) => ({ left, top, right, bottom });

describe('PNG plan', () => {
  it('paints the union of the items with a margin, at the scale in pixels whatever the screen density', () => {
    const boxes = [box(100, 50, 400, 250), box(-30.5, 300, 120, 420.2)];
    const cases = [
      { scale: 1, ratio: 1, css: 1 },
      { scale: 2, ratio: 1, css: 2 },
      { scale: 2, ratio: 2, css: 1 },
      { scale: 1.5, ratio: 1.25, css: 1.2 },
    ];
    for (const { scale, ratio, css } of cases) {
      const plan = planPng(boxes, scale, ratio)!;
      expect(plan).toMatchObject({ left: -31 - PNG_MARGIN, top: 50 - PNG_MARGIN, width: 431 + 2 * PNG_MARGIN, height: 371 + 2 * PNG_MARGIN });
      expect(plan.cssScale).toBeCloseTo(css);
      expect(plan.pixelWidth).toBe(Math.ceil(plan.width * scale));
      expect(plan.pixelHeight).toBe(Math.ceil(plan.height * scale));
      expect(plan.cssWidth).toBe(Math.ceil(plan.width * css));
    }
    expect(planPng([], 2, 1)).toBeNull();
    // A screen that reports no density paints as a plain one.
    expect(planPng(boxes, 2, 0)!.cssScale).toBe(2);
  });

  it('takes the current zoom for "zoom" and refuses pictures past the encoder limits', () => {
    expect([scaleOf('1', 0.5), scaleOf('2', 0.5), scaleOf('zoom', 0.5), scaleOf('zoom', Number.NaN), scaleOf('zoom', 0)]).toEqual([1, 2, 0.5, 1, 1]);
    const side = MAX_PNG_SIDE - 2 * PNG_MARGIN;
    expect(fitsPng(planPng([box(0, 0, side, 10)], 1, 1)!)).toBe(true);
    expect(fitsPng(planPng([box(0, 0, side + 1, 10)], 1, 1)!)).toBe(false);
    const twice = MAX_PNG_SIDE / 2 - 2 * PNG_MARGIN;
    expect(fitsPng(planPng([box(0, 0, twice, 10)], 2, 1)!)).toBe(true);
    expect(fitsPng(planPng([box(0, 0, twice + 1, 10)], 2, 1)!)).toBe(false);
    // Both sides within the limit, but too many pixels in all.
    expect(fitsPng(planPng([box(0, 0, 10000, 10000)], 1, 1)!)).toBe(false);
  });
});

describe('lesson PNG export', () => {
  it('asks for the scale, lays out the lesson on screen, then asks for the file before placing it', async () => {
    const { host, session, exporter } = await setup();
    await session.run((current) => ({ ...current, viewport: { ...current.viewport, zoom: 0.75 } }), { persist: false });
    exporter.start();
    expect(exporter.snapshot().asking).toEqual({ zoom: 0.75 });
    exporter.start();  // one question at a time
    exporter.choose('zoom');
    const job = exporter.snapshot().job!;
    expect(job).toMatchObject({ scale: 0.75, placed: false, title: session.snapshot().workspace!.title });
    expect(job.lesson.blocks).toEqual(session.snapshot().workspace!.blocks);
    expect('navigation' in job.lesson).toBe(false);
    await exporter.placed(job.id, { x: 0, y: 0, width: 1, height: 1 });  // not placed yet: nothing painted
    expect(host.calls).toEqual([]);

    host.on('choose_png_file', () => ({ path: '/home/u/Lezione.png' }));
    host.on('write_png', () => ({ path: '/home/u/Lezione.png', width: 640, height: 480 }));
    await exporter.measured(job.id + 1);  // a stale layout asks nothing
    expect(host.calls).toEqual([]);
    await exporter.measured(job.id);
    expect(exporter.snapshot().job).toMatchObject({ id: job.id, placed: true });
    await exporter.placed(job.id, { x: 0, y: 1100, width: 800, height: 600 });
    expect(host.calls.map((call) => [call.command, call.args])).toEqual([
      ['choose_png_file', { title: job.title }],
      ['write_png', { x: 0, y: 1100, width: 800, height: 600 }],
    ]);
    expect(exporter.snapshot()).toMatchObject({ job: null, asking: null, message: { key: PNG_SAVED, path: '/home/u/Lezione.png', width: 640, height: 480 } });
  });

  it('ends quietly on a cancelled dialog and shows failures as they are', async () => {
    const { host, exporter } = await setup();
    exporter.start();
    exporter.choose('1');
    await exporter.measured(exporter.snapshot().job!.id);  // the fake host answers null: cancelled
    expect(exporter.snapshot()).toEqual({ asking: null, job: null, message: null, error: null });
    expect(host.calls.map((call) => call.command)).toEqual(['choose_png_file']);

    exporter.start();
    exporter.choose('2');
    exporter.failed(exporter.snapshot().job!.id, new Error(PNG_TOO_LARGE));
    expect(exporter.snapshot()).toMatchObject({ job: null, error: PNG_TOO_LARGE });

    host.on('choose_png_file', () => ({ path: '/p.png' }));
    host.on('write_png', () => {
      throw 'Esportazione rifiutata: la destinazione esiste già; scegli un nuovo nome, nessun file sovrascritto';
    });
    exporter.start();
    exporter.choose('1');
    const id = exporter.snapshot().job!.id;
    await exporter.measured(id);
    await exporter.placed(id, { x: 0, y: 0, width: 10, height: 10 });
    expect(exporter.snapshot().error).toMatch(/destinazione esiste già/);
    exporter.dismiss();
    expect(exporter.snapshot()).toEqual({ asking: null, job: null, message: null, error: null });
  });

  it('does nothing outside the desktop application', async () => {
    const { exporter } = await setup(false);
    exporter.start();
    expect(exporter.snapshot().asking).toBeNull();
  });
});
