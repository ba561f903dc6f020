import { describe, expect, it } from 'vitest';
import { FakeHost } from '../testing/fakeHost';
import { notebook } from '../testing/notebooks';
import type { Workspace } from '../notebook/types';
import { LessonPrint, PDF_SAVED, folderPath } from './lessonPrint';
import { testSession } from '../testing/session';

async function setup(native = true) {
  const host = new FakeHost();
  host.on('load_workspace', () => ({ raw: JSON.stringify(notebook(1)), session: 's1', info: { kind: 'sqlite', path: '/a' } }));
  const session = testSession(host);
  await session.load();
  host.calls.length = 0;
  return { host, session, printer: new LessonPrint(host, session, native) };
}

describe('lesson print', () => {
  it('copies the lesson on screen into one job at a time, without its tree', async () => {
    const { session, printer } = await setup();
    printer.start('pdf');
    const job = printer.snapshot().job!;
    expect(job.mode).toBe('pdf');
    expect(job.title).toBe(session.snapshot().workspace!.title);
    expect(job.lesson.blocks).toEqual(session.snapshot().workspace!.blocks);
    expect('navigation' in job.lesson).toBe(false);
    printer.start('print');
    expect(printer.snapshot().job).toBe(job);
  });

  it('prints once the layout is ready and reports where the PDF went', async () => {
    const { host, printer } = await setup();
    host.on('print_lesson', (args) => (args.mode === 'pdf' ? { path: '/home/u/Lezione.pdf' } : true));
    printer.start('pdf');
    const id = printer.snapshot().job!.id;
    await printer.ready(id + 1);  // a stale layout prints nothing
    expect(host.calls).toEqual([]);
    await printer.ready(id);
    expect(host.calls.map((call) => call.args)).toEqual([{ mode: 'pdf', title: printer.snapshot().job?.title ?? expect.any(String) }]);
    expect(printer.snapshot()).toMatchObject({ job: null, message: { key: PDF_SAVED, path: '/home/u/Lezione.pdf' } });

    printer.start('print');
    await printer.ready(printer.snapshot().job!.id);
    expect(printer.snapshot()).toMatchObject({ job: null, message: null, error: null });
  });

  it('ends quietly on a cancelled dialog and shows a failure as it is', async () => {
    const { host, printer } = await setup();
    printer.start('pdf');
    await printer.ready(printer.snapshot().job!.id);  // the fake host answers null
    expect(printer.snapshot()).toMatchObject({ job: null, message: null, error: null });
    host.on('print_lesson', () => {
      throw 'Stampa non riuscita: PDF incompleto';
    });
    printer.start('pdf');
    await printer.ready(printer.snapshot().job!.id);
    expect(printer.snapshot().error).toBe('Stampa non riuscita: PDF incompleto');
  });

  it('does nothing outside the desktop application', async () => {
    const { printer } = await setup(false);
    printer.start('print');
    expect(printer.snapshot().job).toBeNull();
  });

  it('names the folders above the lesson, outermost first', () => {
    const node = (id: string, parentId: string | null, kind: 'folder' | 'lesson' = 'folder') => ({
      id, kind, title: id.toUpperCase(), parentId, order: 0, expanded: true, createdAt: 'x', updatedAt: 'x', deletedAt: null,
    });
    const workspace = {
      id: 'l', title: 'L',
      navigation: { nodes: [node('a', null), node('b', 'a'), node('l', 'b', 'lesson')], documents: {} },
    } as unknown as Workspace;
    expect(folderPath(workspace)).toEqual(['A', 'B']);
    expect(folderPath({ ...workspace, id: 'missing' })).toEqual([]);
  });
});
