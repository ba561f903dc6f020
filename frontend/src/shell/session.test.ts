import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  NotebookSession,
  SAVE_DELAY_MS,
  FIRST_SAVE_NOTE_MS,
  STATUS_DIRTY,
  STATUS_FIRST_SAVE,
  STATUS_IMAGE_FAILED,
  STATUS_SAVED,
  UNLOCK_CANCELLED,
  type Timers,
} from './session';
import { UNSAVED_AT_EXIT } from './exit';
import { FakeHost, settle } from '../testing/fakeHost';
import { notebook } from '../testing/notebooks';
import { starterNotebook } from '../notebook/starter';
import type { RichNode, Workspace } from '../notebook/types';
import { TEXT_TOO_DEEP } from '../notebook/limits';

// Runs on the fake clock: `settle` plays every pending timer, so a check that nothing happened
// still holds however late it would have happened.
beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

/** A clock the test moves by hand. */
class ManualTimers implements Timers {
  now = 0;
  private next = 1;
  private readonly pending = new Map<number, { at: number; callback: () => void }>();
  set(callback: () => void, ms: number) {
    const id = this.next++;
    this.pending.set(id, { at: this.now + ms, callback });
    return id;
  }
  clear(handle: unknown) {
    this.pending.delete(handle as number);
  }
  async advance(ms: number) {
    this.now += ms;
    for (const [id, timer] of [...this.pending]) {
      if (timer.at <= this.now) {
        this.pending.delete(id);
        timer.callback();
      }
    }
    await settle();
  }
}

function setup(stored: Workspace | null = notebook(1)) {
  const host = new FakeHost();
  host.on('load_workspace', () => ({ raw: stored === null ? null : JSON.stringify(stored), session: 's1', info: { kind: 'legacy' } }));
  const timers = new ManualTimers();
  const session = new NotebookSession({ host, starter: () => starterNotebook((k) => k), timers });
  return { host, timers, session };
}

const retitle = (title: string) => (w: Workspace) => ({ ...w, title });

describe('notebook session', () => {
  it('saves a notebook that stores nothing yet at once after loading', async () => {
    const { host, timers, session } = setup(null);
    await session.load();
    expect(session.snapshot().status).toBe(STATUS_DIRTY);
    await timers.advance(SAVE_DELAY_MS);
    const saves = host.called('save_workspace');
    expect(saves).toHaveLength(1);
    expect(JSON.parse(saves[0]!.args.raw as string).id).toBe('lesson-demo');
    expect(session.snapshot().status).toBe(STATUS_SAVED);
  });

  it('saves 250 ms after the last change of a burst of typing, and keeps the tree title in step', async () => {
    const { host, timers, session } = setup();
    await session.load();
    expect(session.snapshot().status).toBe(STATUS_SAVED);
    for (const title of ['L', 'Le', 'Lez']) {
      session.update(retitle(title));
      await timers.advance(SAVE_DELAY_MS - 50);
    }
    expect(host.called('save_workspace')).toHaveLength(0);
    await timers.advance(50);
    const saves = host.called('save_workspace');
    // One save for the whole burst, under the revision of its last change.
    expect(saves.map((call) => call.args.revision)).toEqual([3]);
    const saved = JSON.parse(saves[0]!.args.raw as string) as Workspace;
    expect(saved.title).toBe('Lez');
    expect(saved.navigation!.nodes[0]!.title).toBe('Lez');
    expect(session.snapshot().status).toBe(STATUS_SAVED);
  });

  it('says why only the first save of a session keeps the user waiting, and only after a moment', async () => {
    const { host, timers, session } = setup();
    await session.load();
    host.hold('save_workspace');
    session.update(retitle('Uno'));
    await timers.advance(SAVE_DELAY_MS);
    expect(host.called('save_workspace')).toHaveLength(1);
    // A quick save shows nothing new.
    await timers.advance(FIRST_SAVE_NOTE_MS - 1);
    expect(session.snapshot().status).toBe(STATUS_DIRTY);
    await timers.advance(1);
    expect(session.snapshot().status).toBe(STATUS_FIRST_SAVE);
    // Typing meanwhile does not hide why nothing is saved yet.
    session.update(retitle('Due'));
    expect(session.snapshot().status).toBe(STATUS_FIRST_SAVE);
    host.called('save_workspace')[0]!.resolve(null);
    await settle();
    expect(session.snapshot().status).not.toBe(STATUS_FIRST_SAVE);
    // Later saves of the same session never wait for the check: a slow one is just unsaved.
    await timers.advance(SAVE_DELAY_MS);
    const saves = host.called('save_workspace');
    expect(saves).toHaveLength(2);
    await timers.advance(FIRST_SAVE_NOTE_MS * 5);
    expect(session.snapshot().status).toBe(STATUS_DIRTY);
    saves[1]!.resolve(null);
    await settle();
    expect(session.snapshot().status).toBe(STATUS_SAVED);
  });

  it('keeps a failed save queued, shows the failure, and retries with a new revision on the next edit', async () => {
    const { host, timers, session } = setup();
    await session.load();
    host.on('save_workspace', () => Promise.reject('[VL_DB_BUSY] Archivio occupato o aperto in un’altra istanza. Attendi e riprova.'));
    session.update(retitle('Uno'));
    await timers.advance(SAVE_DELAY_MS);
    expect(session.snapshot().status).toBe(
      'Salvataggio fallito: [VL_DB_BUSY] Archivio occupato o aperto in un’altra istanza. Attendi e riprova.',
    );
    expect(session.snapshot().dirty).toBe(true);

    host.on('save_workspace', () => null);
    session.update(retitle('Due'));
    await timers.advance(SAVE_DELAY_MS);
    expect(host.called('save_workspace').map((call) => call.args.revision)).toEqual([1, 2]);
    expect(JSON.parse(host.called('save_workspace')[1]!.args.raw as string).title).toBe('Due');
    expect(session.snapshot().dirty).toBe(false);
  });

  it('closes only after everything is saved, with the saved revision', async () => {
    const { host, session } = setup();
    await session.load();
    session.update(retitle('Prima di uscire'));
    await session.exit.request();
    expect(session.exit.state.phase).toBe('exiting');
    expect(host.called('exit_after_save').map((call) => call.args)).toEqual([{ session: 's1', revision: 1 }]);
  });

  it('stays open with the changes in memory when the save before closing fails; cancelling returns to editing', async () => {
    const { host, session } = setup();
    await session.load();
    host.on('save_workspace', () => Promise.reject('[VL_DISK_FULL] pieno'));
    session.update(retitle('Non salvata'));
    await session.exit.request();
    expect(session.exit.state).toEqual({ phase: 'error', error: '[VL_DISK_FULL] pieno' });
    expect(host.called('exit_after_save')).toHaveLength(0);
    expect(session.current()!.title).toBe('Non salvata');
    await session.exit.cancel();
    expect(session.exit.state.phase).toBe('idle');
    expect(host.called('cancel_close')).toHaveLength(1);

    // A job still failing keeps the queue dirty: the close refuses rather than losing it, but
    // the edits are saved meanwhile and the status says what is left.
    host.on('save_workspace', () => null);
    session.track(() => Promise.reject('import fallito'));
    await session.exit.request();
    expect(session.exit.state).toEqual({ phase: 'error', error: UNSAVED_AT_EXIT });
    expect(JSON.parse(host.called('save_workspace').at(-1)!.args.raw as string).title).toBe('Non salvata');
    expect(session.snapshot().status).toBe(STATUS_IMAGE_FAILED);

    // Leaving anyway confirms the last revision the native side saved.
    await session.exit.leave();
    expect(host.called('exit_after_save').at(-1)!.args.revision).toBe(session.queue.savedRevision);
  });

  it('shows a load failure instead of an editor', async () => {
    const { host, session } = setup();
    host.on('load_workspace', () => Promise.reject('[VL_INVALID_DATABASE] x'));
    await session.load();
    expect(session.snapshot().loadError).toBe('[VL_INVALID_DATABASE] x');
    expect(session.snapshot().workspace).toBeNull();
  });
});

describe('unlocking an encrypted archive', () => {
  function locked() {
    const { host, timers, session } = setup();
    host.on('load_workspace', () => Promise.reject('ARCHIVE_LOCKED'));
    host.on('archive_info', () => ({ kind: 'sqlite', path: '/a.velmoranotes', encrypted: true, locked: true }));
    return { host, timers, session };
  }

  async function answerWhenAsked(session: NotebookSession, password: string | null) {
    for (let i = 0; i < 50 && session.snapshot().password === null; i += 1) await settle();
    const request = session.snapshot().password;
    expect(request).not.toBeNull();
    request!.answer(password);
    await settle();
    return request!;
  }

  it('opens the archive with the right password', async () => {
    const { host, session } = locked();
    host.on('unlock_archive', (args) =>
      args.password === 'giusta' ? { raw: JSON.stringify(notebook(1)), token: 't1' } : Promise.reject('no'),
    );
    host.on('activate_archive', (args) => ({ raw: JSON.stringify(notebook(1)), session: `s-${args.token}`, info: { kind: 'sqlite' } }));
    const loading = session.load();
    const first = await answerWhenAsked(session, 'giusta');
    await loading;
    expect(first.error).toBeNull();
    expect(session.snapshot().workspace?.id).toBe('l0');
    expect(session.repository.session).toBe('s-t1');
    expect(host.called('unlock_archive')[0]!.args).toEqual({ password: 'giusta', session: '', revision: 0 });
  });

  it('gives up after three wrong passwords, pausing 1100 ms between attempts and cancelling each preparation', async () => {
    const { host, timers, session } = locked();
    host.on('unlock_archive', () => ({ raw: '{"non":"valido"}', token: 't' }));
    const loading = session.load();
    const asked: (string | null)[] = [];
    for (let attempt = 0; attempt < 3; attempt += 1) {
      asked.push((await answerWhenAsked(session, 'sbagliata')).error);
      if (attempt < 2) {
        await timers.advance(1099);
        expect(session.snapshot().password).toBeNull();
        await timers.advance(1);
      }
    }
    await loading;
    expect(asked).toEqual([null, 'Password non valida oppure archivio danneggiato/incompatibile. Riprova.', 'Password non valida oppure archivio danneggiato/incompatibile. Riprova.']);
    expect(host.called('cancel_prepared_archive')).toHaveLength(3);
    expect(host.called('activate_archive')).toHaveLength(0);
    expect(session.snapshot().loadError).toBe('Password non valida oppure archivio danneggiato/incompatibile. Riprova.');
  });

  it('a close while the password is asked cancels the question, then exits with nothing to save', async () => {
    const { host, timers, session } = locked();
    host.on('unlock_archive', () => Promise.reject('no'));
    const loading = session.load();
    // The first answer is wrong: the close comes during the pause before the second question.
    await answerWhenAsked(session, 'sbagliata');
    const closingInPause = session.exit.request();
    await timers.advance(1100);
    await loading;
    await closingInPause;
    expect(session.snapshot().password).toBeNull();
    expect(session.snapshot().loadError).toBe(UNLOCK_CANCELLED);
    expect(host.called('unlock_archive')).toHaveLength(1);
    expect(host.called('exit_after_save').map((call) => call.args)).toEqual([{ session: '', revision: 0 }]);

    // And with the dialog on screen: the close answers it.
    const again = locked();
    const load = again.session.load();
    for (let i = 0; i < 50 && again.session.snapshot().password === null; i += 1) await settle();
    expect(again.session.snapshot().password).not.toBeNull();
    await again.session.exit.request();
    await load;
    expect(again.session.snapshot().password).toBeNull();
    expect(again.session.exit.state.phase).toBe('exiting');
    expect(again.host.called('unlock_archive')).toHaveLength(0);
    expect(again.host.called('exit_after_save')).toHaveLength(1);
  });

  it('stops when the user cancels the password dialog', async () => {
    const { host, session } = locked();
    const loading = session.load();
    await answerWhenAsked(session, null);
    await loading;
    expect(session.snapshot().loadError).toBe('Sblocco annullato.');
    expect(host.called('unlock_archive')).toHaveLength(0);
  });
});

describe('edits through the session', () => {
  it('toggles and sets a folder, leaving lessons alone, and restores a bubble an edit left without one', async () => {
    const stored = notebook(1);
    stored.navigation!.nodes.push({ ...stored.navigation!.nodes[0]!, id: 'f1', kind: 'folder', title: 'Cartella', expanded: false });
    const { session } = setup(stored);
    await session.load();
    session.setExpanded('f1');
    expect(session.current()!.navigation!.nodes.find((n) => n.id === 'f1')!.expanded).toBe(true);
    session.setExpanded('f1', true);
    expect(session.current()!.navigation!.nodes.find((n) => n.id === 'f1')!.expanded).toBe(true);
    session.setExpanded('l0');
    expect(session.current()!.navigation!.nodes.find((n) => n.id === 'l0')!.expanded).toBe(false);

    session.update((w) => ({
      ...w,
      blocks: [{ ...w.blocks[0]!, content: { type: 'doc', content: [{ type: 'paragraph', content: [{ type: 'inlineAnchor', attrs: { id: 'a9', bubbleId: 'b9' } }] }] } }],
    }));
    expect(session.current()!.bubbles.b9).toMatchObject({ recovered: true, open: true });
  });

  it('keeps edits in memory only while consulting', async () => {
    const { host, timers, session } = setup();
    await session.load();
    session.setEditing(false);
    session.update(retitle('Solo in memoria'));
    expect(session.snapshot().status).toBe('Consultazione · vista temporanea');
    await timers.advance(SAVE_DELAY_MS * 4);
    expect(host.called('save_workspace')).toHaveLength(0);
    expect(session.current()!.title).toBe('Solo in memoria');
  });
});

describe('structural operations', () => {
  it('save the result before it counts; a failed save puts the previous notebook back in the queue', async () => {
    const { host, session } = setup(notebook(2));
    await session.load();
    const renamed = await session.run((w) => ({ ...w, navigation: { ...w.navigation!, nodes: w.navigation!.nodes.map((n) => (n.id === 'l1' ? { ...n, title: 'Nuovo nome' } : n)), documents: { l1: { ...w.navigation!.documents.l1!, title: 'Nuovo nome' } } } }), { persist: true });
    expect(renamed.navigation!.documents.l1!.title).toBe('Nuovo nome');
    expect(session.snapshot().archiveError).toBeNull();
    expect(session.snapshot().status).toBe(STATUS_SAVED);
    expect(host.called('save_workspace')).toHaveLength(1);

    host.on('save_workspace', () => Promise.reject('[VL_STORAGE_IO] x'));
    const before = session.current()!;
    await expect(session.run((w) => ({ ...w, showLines: false }), { persist: true })).rejects.toBe('[VL_STORAGE_IO] x');
    expect(session.snapshot().status).toBe('Operazione non completata: [VL_STORAGE_IO] x');
    expect(session.snapshot().archiveError).toBe('[VL_STORAGE_IO] x');
    expect(session.current()).toBe(before);
    expect(session.queue.pendingEntry!.value.showLines).toBe(true);
  });

  it('refuse a result that fails the document check, and refuse to start while another runs', async () => {
    const { host, session } = setup(notebook(1));
    await session.load();
    await expect(session.run((w) => ({ ...w, blocks: [] }), { persist: true })).rejects.toBe('Archivio non valido: numero blocchi');
    host.hold('save_workspace');
    session.update(retitle('x'));
    const first = session.run((w) => w, { persist: false });
    await expect(session.run((w) => w, { persist: false })).rejects.toBe('Attendi il completamento dell’operazione in corso.');
    host.release('save_workspace');
    host.called('save_workspace')[0]!.resolve(null);
    await first;
  });
});

describe('recovery after a failed load', () => {
  it('collects the recovery information and restores the backup, asking its password for an encrypted archive', async () => {
    const { host, session } = setup();
    host.on('load_workspace', () => Promise.reject('[VL_INVALID_DATABASE] x'));
    host.on('archive_info', () => ({ kind: 'sqlite', path: '/a.velmoranotes', encrypted: true }));
    host.on('inspect_recovery', () => ({ backupAvailable: true, message: 'È disponibile un backup validato. Il ripristino conserva anche il file sospetto.', files: ['/a.velmoranotes.preserved'] }));
    await session.load();
    expect(session.snapshot().recovery).toEqual({
      backupAvailable: true,
      message: 'È disponibile un backup validato. Il ripristino conserva anche il file sospetto.',
      files: ['/a.velmoranotes.preserved'],
    });

    const restoring = session.restore();
    await settle();
    const request = session.snapshot().password!;
    expect(request.prompt).toBe('Inserisci la password del backup, che può essere precedente a quella corrente.');
    request.answer('vecchia');
    expect(await restoring).toBe(true);
    expect(host.called('restore_workspace')[0]!.args).toEqual({ password: 'vecchia' });
  });

  it.each<[string, (host: FakeHost) => void, (session: NotebookSession) => void, string]>([
    ['a refused restore', (host) => host.on('restore_workspace', () => Promise.reject('Backup assente')), () => undefined, 'Ripristino fallito: Backup assente'],
    ['a cancelled password', () => undefined, (session) => session.snapshot().password?.answer(null), 'Ripristino fallito: Recupero annullato'],
  ])('shows %s as the load error', async (_name, arrange, act, expected) => {
    const { host, session } = setup();
    host.on('load_workspace', () => Promise.reject('x'));
    host.on('archive_info', () => ({ kind: 'sqlite', encrypted: true }));
    arrange(host);
    await session.load();
    const restoring = session.restore();
    await settle();
    if (host.handlers.has('restore_workspace')) session.snapshot().password!.answer('p');
    else act(session);
    expect(await restoring).toBe(false);
    expect(session.snapshot().loadError).toBe(expected);
  });
});

describe('switching the active lesson', () => {
  it('remounts the canvas and re-runs searches after the switch is saved', async () => {
    const { session } = setup(notebook(2));
    await session.load();
    const before = session.snapshot();
    const open = (id: string) => (w: Workspace): Workspace => {
      const { navigation, archiveId, assets, version: _version, ...active } = w;
      const target = navigation!.documents[id]!;
      const documents = { ...navigation!.documents, [w.id]: { ...active, version: 1 } };
      delete documents[id];
      return { ...target, version: 1, archiveId, assets, navigation: { ...navigation!, documents } } as Workspace;
    };
    await session.run(open('l1'), { persist: true });
    const after = session.snapshot();
    expect(after.workspace!.id).toBe('l1');
    expect(after.canvasKey).toBe(before.canvasKey + 1);
    expect(after.searchRevision).toBeGreaterThan(before.searchRevision);
    await session.run((w) => ({ ...w, showLines: !w.showLines }), { persist: true });
    expect(session.snapshot().canvasKey).toBe(after.canvasKey);
  });
});

describe('the door and refused lessons', () => {
  function lazySession() {
    const host = new FakeHost();
    host.on('load_workspace', () => ({ raw: JSON.stringify(notebook(2, true)), session: 's1', info: { kind: 'sqlite' } }));
    const timers = new ManualTimers();
    const session = new NotebookSession({ host, starter: () => starterNotebook((k) => k), timers });
    return { host, timers, session };
  }
  const deep = (levels: number) => (w: Workspace): Workspace => {
    let node: RichNode = { type: 'paragraph', content: [{ type: 'text', text: 'fondo' }] };
    for (let i = 0; i < levels; i += 1) node = { type: 'blockquote', content: [node] };
    return { ...w, blocks: [{ ...w.blocks[0]!, content: { type: 'doc', content: [node] } }] };
  };

  it('refuses an edit the rules would refuse, with plain words, and changes nothing', async () => {
    const { host, timers, session } = lazySession();
    await session.load();
    const before = session.current();
    expect(session.refusal(deep(38))).toBe(TEXT_TOO_DEEP);
    expect(session.update(deep(38))).toBe(TEXT_TOO_DEEP);
    expect(session.current()).toBe(before);
    expect(session.snapshot().archiveError).toBe(TEXT_TOO_DEEP);
    expect(session.update(deep(37))).toBeNull();
    expect(session.snapshot().archiveError).toBeNull();
    await timers.advance(SAVE_DELAY_MS);
    expect(host.called('save_patch')).toHaveLength(1);
    expect(session.snapshot().status).toBe(STATUS_SAVED);
  });

  it('names a lesson refused at save in the status, puts it back to its saved state, and can undo that', async () => {
    const { host, timers, session } = lazySession();
    await session.load();
    // Past the door (as a notebook from an older editor could be): the save refuses it.
    session.update(deep(45), { admit: false });
    await timers.advance(SAVE_DELAY_MS);
    expect(session.snapshot().refused.map((lesson) => lesson.id)).toEqual(['l0']);
    expect(session.snapshot().status).toBe(`Non salvato: «Lezione 0». ${TEXT_TOO_DEEP}`);

    // The close names it instead of waiting forever.
    await session.exit.request();
    expect(session.exit.state.phase).toBe('error');
    await session.exit.cancel();

    await session.revertLesson('l0');
    expect(session.current()!.blocks[0]!.content).toEqual(notebook(1).blocks[0]!.content);
    expect(session.snapshot().reverted).toEqual({ id: 'l0', title: 'Lezione 0' });
    await session.flush();
    expect(session.snapshot().refused).toEqual([]);
    expect(session.snapshot().status).toBe(STATUS_SAVED);

    session.undoRevert();
    expect(session.current()!.blocks[0]!.content).toEqual(deep(45)(notebook(1)).blocks[0]!.content);
    await session.flush();
    expect(session.snapshot().refused.map((lesson) => lesson.id)).toEqual(['l0']);
    // Nothing refused was ever sent.
    for (const call of host.called('save_patch')) expect(call.args.raw).not.toContain('fondo');
  });
});
