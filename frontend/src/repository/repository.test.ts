import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  LAZY_ONLY_SQLITE,
  LessonNotLoaded,
  NOT_LOADED,
  PATCH_TOO_LARGE,
  STALE_LESSON,
  STALE_PATCH,
  STALE_SAVE,
  TOO_MANY_LESSONS,
  WorkspaceRepository,
} from './repository';
import { SaveQueue } from './saveQueue';
import { LESSON_TOO_LARGE, TEXT_TOO_DEEP } from '../notebook/limits';
import { FakeHost, settle } from '../testing/fakeHost';
import { makeLesson, notebook, withText } from '../testing/notebooks';
import { starterNotebook } from '../notebook/starter';
import type { Lesson, Workspace } from '../notebook/types';

// Runs on the fake clock: `settle` plays every pending timer, so a check that nothing happened
// still holds however late it would have happened.
beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

const sqlite = { kind: 'sqlite', path: '/tmp/a.velmoranotes' };
const identity = (key: string) => key;

function lazySetup(lessons = 6) {
  const host = new FakeHost();
  const stored = new Map<string, Lesson>();
  for (let i = 1; i < lessons; i += 1) stored.set(`l${i}`, makeLesson(`l${i}`, `Lezione ${i}`));
  host.on('load_lesson', (args) => stored.get(args.id as string));
  const repository = new WorkspaceRepository(host);
  const workspace = repository.accept(
    { raw: JSON.stringify(notebook(lessons, true)), session: 's1', info: sqlite },
    () => starterNotebook(identity),
  );
  const queue = new SaveQueue<Workspace>((value, revision, allocate, committed) =>
    repository.save(value, revision, allocate, committed),
  );
  return { host, repository, workspace, queue };
}

function patches(host: FakeHost) {
  return host.called('save_patch').map((call) => {
    const patch = JSON.parse(call.args.raw as string);
    return {
      revision: call.args.revision,
      metadata: patch.metadata !== null,
      documents: patch.documents.map((d: Lesson) => d.id),
    };
  });
}

describe('accepting a load', () => {
  it('uses the starter notebook when nothing is stored and marks it for saving', () => {
    const repository = new WorkspaceRepository(new FakeHost());
    const workspace = repository.accept({ raw: null, session: 's', info: { kind: 'legacy' } }, () =>
      starterNotebook(identity),
    );
    expect(workspace.id).toBe('lesson-demo');
    expect(repository.needsSave).toBe(true);
    expect(repository.session).toBe('s');
    expect(repository.revision).toBe(0);
  });

  it.each<[string, (w: Workspace) => void, boolean]>([
    ['an intact notebook', () => undefined, false],
    ['a notebook without archive identity', (w) => delete w.archiveId, true],
    [
      'a notebook whose anchor lost its bubble',
      (w) => {
        w.blocks[0]!.content = {
          type: 'doc',
          content: [{ type: 'paragraph', content: [{ type: 'inlineAnchor', attrs: { id: 'a1', bubbleId: 'gone' } }] }],
        };
      },
      true,
    ],
  ])('repairs %s and asks for a save only when something changed', (_name, damage, needsSave) => {
    const stored = notebook(2);
    damage(stored);
    const repository = new WorkspaceRepository(new FakeHost());
    const workspace = repository.accept({ raw: JSON.stringify(stored), session: 's' }, () => notebook(1));
    expect(repository.needsSave).toBe(needsSave);
    if (needsSave && stored.archiveId !== undefined) {
      expect(workspace.bubbles.gone).toMatchObject({ title: 'Riferimento recuperato', recovered: true });
    }
  });

  it('refuses invalid documents and lazy documents outside an incremental archive', () => {
    const repository = new WorkspaceRepository(new FakeHost());
    const bad = notebook(1);
    bad.viewport.zoom = 9;
    expect(() => repository.accept({ raw: JSON.stringify(bad), session: 's' }, () => bad)).toThrow(
      'Archivio non valido: canvas',
    );
    expect(() =>
      repository.accept({ raw: JSON.stringify(notebook(2, true)), session: 's', info: { kind: 'legacy' } }, () => bad),
    ).toThrow(LAZY_ONLY_SQLITE);
    expect(() => repository.accept({ raw: '{', session: 's' }, () => bad)).toThrow(/^JSON non valido: /);
  });
});

describe('saving a whole notebook', () => {
  it('refuses stale revisions and saves without a session', async () => {
    const host = new FakeHost();
    const repository = new WorkspaceRepository(host);
    const workspace = notebook(2);
    await expect(repository.save(workspace, 1, () => 2, () => undefined)).rejects.toBe(NOT_LOADED);
    repository.accept({ raw: JSON.stringify(workspace), session: 's' }, () => workspace);
    const committed: number[] = [];
    await repository.save(workspace, 1, () => 2, (r) => committed.push(r));
    await expect(repository.save(workspace, 1, () => 2, () => undefined)).rejects.toBe(STALE_SAVE);
    expect(host.called('save_workspace').map((c) => [c.args.session, c.args.revision])).toEqual([['s', 1]]);
    expect(committed).toEqual([1]);
    expect(repository.observed).toBe(JSON.stringify(workspace));
  });
});

describe('saving patches', () => {
  it('sends the metadata only when it changed, and only the changed lessons', async () => {
    const { host, workspace, queue } = lazySetup(3);
    queue.enqueue(withText(workspace, 'nuovo testo') as Workspace);
    await queue.flush();
    queue.enqueue({ ...withText(workspace, 'nuovo testo'), navigation: { ...workspace.navigation!, nodes: workspace.navigation!.nodes.map((n) => ({ ...n, expanded: true })) } } as Workspace);
    await queue.flush();
    expect(patches(host)).toEqual([
      { revision: 1, metadata: false, documents: ['l0'] },
      { revision: 2, metadata: true, documents: [] },
    ]);
    const metadata = JSON.parse(host.called('save_patch')[1]!.args.raw as string).metadata;
    expect(metadata).toMatchObject({ format: 2, archiveId: 'archive-test', id: 'l0', navigation: { documents: {} } });
    expect(Object.keys(metadata.navigation.nodes[0]).sort()).toEqual(
      ['createdAt', 'deletedAt', 'expanded', 'id', 'kind', 'order', 'parentId', 'title', 'updatedAt'],
    );
  });

  it('resends the lessons of a failed patch even when they did not change again', async () => {
    const { host, repository, workspace, queue } = lazySetup(3);
    const loaded = await repository.materialize(workspace, 'l1');
    const edited: Workspace = {
      ...loaded,
      navigation: { ...loaded.navigation!, documents: { l1: withText(loaded.navigation!.documents.l1!, 'modifica') } },
    };
    host.on('save_patch', () => Promise.reject('[VL_DB_BUSY] x'));
    queue.enqueue(repository.compact(edited));
    await expect(queue.flush()).rejects.toBe('[VL_DB_BUSY] x');

    host.on('save_patch', () => null);
    // The next edit touches only the active lesson, yet l1 goes again: its stored state is unknown.
    queue.enqueue(repository.compact(withText(edited, 'altro') as Workspace));
    await queue.flush();
    queue.enqueue(repository.compact(withText(edited, 'altro ancora') as Workspace));
    await queue.flush();
    expect(patches(host)).toEqual([
      { revision: 1, metadata: false, documents: ['l1'] },
      { revision: 2, metadata: false, documents: ['l0', 'l1'] },
      { revision: 3, metadata: false, documents: ['l0'] },
    ]);
    expect(queue.savedRevision).toBe(3);
  });

  it('splits more than four changed lessons into patches committed in order', async () => {
    const { host, repository, workspace, queue } = lazySetup(6);
    let current = workspace;
    for (const id of ['l1', 'l2', 'l3', 'l4']) current = await repository.materialize(current, id);
    const documents = Object.fromEntries(
      Object.entries(current.navigation!.documents).map(([id, lesson]) => [id, withText(lesson, `nuovo ${id}`)]),
    );
    const renamed = current.navigation!.nodes.map((n) => (n.id === 'l0' ? { ...n, title: 'Rinominata' } : n));
    const edited = { ...withText(current, 'nuovo l0'), title: 'Rinominata', navigation: { ...current.navigation!, nodes: renamed, documents } } as Workspace;

    const order: number[] = [];
    host.on('save_patch', (args) => {
      order.push(args.revision as number);
    });
    queue.enqueue(edited);
    await queue.flush();
    expect(patches(host)).toEqual([
      { revision: 1, metadata: false, documents: ['l0'] },
      { revision: 2, metadata: true, documents: ['l1', 'l2', 'l3', 'l4'] },
    ]);
    expect(queue.savedRevision).toBe(2);
    expect(repository.revision).toBe(2);
    expect(queue.dirty).toBe(false);
  });

  it('keeps what an earlier patch committed when a later one fails, and retries only the rest', async () => {
    const { host, repository, workspace, queue } = lazySetup(6);
    let current = workspace;
    for (const id of ['l1', 'l2', 'l3', 'l4']) current = await repository.materialize(current, id);
    const documents = Object.fromEntries(
      Object.entries(current.navigation!.documents).map(([id, lesson]) => [id, withText(lesson, `nuovo ${id}`)]),
    );
    const edited = { ...withText(current, 'nuovo l0'), navigation: { ...current.navigation!, documents } } as Workspace;
    let calls = 0;
    host.on('save_patch', () => (++calls === 2 ? Promise.reject('[VL_STORAGE_IO] x') : null));
    queue.enqueue(edited);
    await expect(queue.flush()).rejects.toBe('[VL_STORAGE_IO] x');
    expect(queue.savedRevision).toBe(1);
    await queue.flush();
    expect(patches(host)).toEqual([
      { revision: 1, metadata: false, documents: ['l0'] },
      { revision: 2, metadata: false, documents: ['l1', 'l2', 'l3', 'l4'] },
      { revision: 3, metadata: false, documents: ['l1', 'l2', 'l3', 'l4'] },
    ]);
    expect(queue.savedRevision).toBe(3);
  });

  it('refuses a patch over 32 MB locally and a revision that is not newer', async () => {
    const { host, repository, workspace } = lazySetup(2);
    const huge = { ...workspace, assets: {} } as Workspace;
    // Each lesson stays below its own 10 MB limit; four new ones must travel together with the
    // metadata that introduces them, and that patch is over 32 MB.
    const big = 'x'.repeat(8_100_000);
    const documents: Record<string, Lesson> = {};
    for (const id of ['a1', 'a2', 'a3', 'a4']) documents[id] = withText(makeLesson(id, id), big);
    const nodes = [...huge.navigation!.nodes, ...Object.keys(documents).map((id, i) => ({ ...huge.navigation!.nodes[0]!, id, title: id, order: i + 5 }))];
    const tooBig = { ...withText(huge, big), navigation: { ...huge.navigation!, nodes, documents } } as Workspace;
    await expect(repository.save(tooBig, 1, () => 2, () => undefined)).rejects.toBe(PATCH_TOO_LARGE);
    expect(host.called('save_patch')).toHaveLength(0);
    await repository.save(workspace, 1, () => 2, () => undefined);
    await expect(repository.save(workspace, 1, () => 2, () => undefined)).rejects.toBe(STALE_PATCH);
    // Five lessons of 8 MB checked in full: seconds of work on a busy machine, not a measure of speed.
  }, 30_000);
});

describe('lazy lesson loading', () => {
  it('fetches a lesson once even when asked twice at the same time, then serves it from the cache', async () => {
    const { host, repository, workspace } = lazySetup(3);
    host.hold('load_lesson');
    const first = repository.materialize(workspace, 'l1');
    const second = repository.materialize(workspace, 'l1');
    await settle();
    expect(host.called('load_lesson')).toHaveLength(1);
    host.called('load_lesson')[0]!.resolve(makeLesson('l1', 'Titolo vecchio'));
    const [a, b] = await Promise.all([first, second]);
    // The tree owns the title.
    expect(a.navigation!.documents.l1!.title).toBe('Lezione 1');
    expect(b.navigation!.documents.l1).toEqual(a.navigation!.documents.l1);
    await repository.materialize(workspace, 'l1');
    expect(host.called('load_lesson')).toHaveLength(1);
    expect(host.called('load_lesson')[0]!.args).toEqual({ id: 'l1', session: 's1', revision: 0 });
  });

  it.each<[string, (repository: WorkspaceRepository, host: FakeHost) => void, Lesson]>([
    ['a reload', (repository) => repository.accept({ raw: JSON.stringify(notebook(3, true)), session: 's2', info: sqlite }, () => notebook(1)), makeLesson('l1', 'Lezione 1')],
    ['a save that moved the revision', (repository) => (repository.revision = 5), makeLesson('l1', 'Lezione 1')],
    ['an answer for another lesson', () => undefined, makeLesson('l2', 'Lezione 2')],
  ])('discards an answer that arrives after %s', async (_name, interfere, answer) => {
    const { host, repository, workspace } = lazySetup(3);
    host.hold('load_lesson');
    const loading = repository.materialize(workspace, 'l1');
    await settle();
    interfere(repository, host);
    host.called('load_lesson')[0]!.resolve(answer);
    await expect(loading).rejects.toBe(STALE_LESSON);
    expect(repository.cache.has('l1')).toBe(false);
  });

  it('checks a fetched lesson before using it', async () => {
    const { host, repository, workspace } = lazySetup(3);
    host.on('load_lesson', () => ({ ...makeLesson('l1', 'Lezione 1'), blocks: [] }));
    await expect(repository.materialize(workspace, 'l1')).rejects.toBe('Archivio non valido: numero blocchi');
  });

  it('keeps at most two further lessons cached', async () => {
    const { repository, workspace } = lazySetup(5);
    for (const id of ['l1', 'l2', 'l3']) await repository.materialize(workspace, id);
    expect([...repository.cache.keys()]).toEqual(['l2', 'l3']);
    expect(repository.lessonBase.has('l1')).toBe(false);
  });

  it('loads up to three missing lessons for one change and gives up at the fourth', async () => {
    const { repository, workspace } = lazySetup(6);
    const needing = (ids: string[]) => (w: Workspace) => {
      for (const id of ids) if (!w.navigation!.documents[id]) throw new LessonNotLoaded(id);
      return w;
    };
    const result = await repository.resolve(workspace, needing(['l1', 'l2', 'l3']));
    expect(Object.keys(result.navigation!.documents).sort()).toEqual(['l1', 'l2', 'l3']);
    await expect(repository.resolve(workspace, needing(['l1', 'l2', 'l3', 'l4']))).rejects.toBe(TOO_MANY_LESSONS);
    await expect(repository.resolve(workspace, () => { throw 'altro errore'; })).rejects.toBe('altro errore');
  });

  it('compacts documents down to the lessons that differ from what is stored', async () => {
    const { repository, workspace } = lazySetup(4);
    let current = await repository.materialize(workspace, 'l1');
    current = await repository.materialize(current, 'l2');
    const documents = { ...current.navigation!.documents, l2: withText(current.navigation!.documents.l2!, 'cambiato') };
    const compacted = repository.compact({ ...current, navigation: { ...current.navigation!, documents } });
    expect(Object.keys(compacted.navigation!.documents)).toEqual(['l2']);
  });
});

describe('lessons the document rules refuse', () => {
  /** A lesson whose text sits 45 levels deep: past what the rules accept. */
  function tooDeep(lesson: Lesson): Lesson {
    let node: Lesson['blocks'][number]['content'] = { type: 'paragraph', content: [{ type: 'text', text: 'fondo' }] };
    for (let i = 0; i < 44; i += 1) node = { type: 'blockquote', content: [node] };
    return { ...lesson, blocks: [{ ...lesson.blocks[0]!, content: { type: 'doc', content: [node] } }] };
  }

  it('stay out of saving, named with their reason, while the other lessons keep saving, without retrying', async () => {
    const { host, repository, workspace, queue } = lazySetup(3);
    const changedOther = makeLesson('l1', 'Lezione 1', 'cambiato');
    const refused = { ...(tooDeep(workspace) as Workspace), navigation: { ...workspace.navigation!, documents: { l1: changedOther } } };
    queue.enqueue(refused);
    await queue.flush();
    expect(patches(host)).toEqual([{ revision: 1, metadata: false, documents: ['l1'] }]);
    expect([...repository.refused.values()]).toMatchObject([{ id: 'l0', title: 'Lezione 0', message: TEXT_TOO_DEEP }]);
    expect(queue.dirty).toBe(false);

    // The same refused lesson is neither checked nor sent again; a change elsewhere still saves.
    const next = { ...refused, navigation: { ...refused.navigation, documents: { l1: withText(changedOther, 'ancora') } } };
    queue.enqueue(next as Workspace);
    await queue.flush();
    expect(patches(host).map((patch) => patch.documents)).toEqual([['l1'], ['l1']]);

    // Put back to what is stored, it is no longer refused.
    queue.enqueue({ ...workspace, navigation: next.navigation } as Workspace);
    await queue.flush();
    expect(repository.refused.size).toBe(0);
  });

  it('refused by the native side: only that patch\'s lessons stay out, and an empty patch confirms a revision', async () => {
    const { host, repository, workspace, queue } = lazySetup(3);
    host.on('save_patch', (args) => {
      const raw = JSON.parse(args.raw as string) as { documents: Lesson[] };
      if (raw.documents.some((lesson) => lesson.id === 'l0')) return Promise.reject('Limite singola lezione 10 MB');
      return null;
    });
    queue.enqueue(withText(workspace, 'accettato dall’editor') as Workspace);
    await queue.flush();
    expect(patches(host)).toEqual([
      { revision: 1, metadata: false, documents: ['l0'] },
      { revision: 2, metadata: false, documents: [] },
    ]);
    expect(repository.refused.get('l0')?.message).toBe(LESSON_TOO_LARGE);
    expect(queue.savedRevision).toBe(2);
    expect(queue.dirty).toBe(false);
    // No loop: the next save does not send the refused lesson again.
    queue.enqueue(withText(workspace, 'accettato dall’editor') as Workspace);
    await queue.flush();
    expect(patches(host)).toHaveLength(3);
    expect(patches(host)[2]!.documents).toEqual([]);
  });
});
