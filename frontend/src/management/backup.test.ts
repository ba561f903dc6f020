import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { BUSY, NotebookSession, type Timers } from '../shell/session';
import { FakeHost, settle } from '../testing/fakeHost';
import { notebook } from '../testing/notebooks';
import { starterNotebook } from '../notebook/starter';
import { ArchiveActions } from './archiveActions';
import { CATALOGS } from '../i18n/catalogs';
import {
  BACKUP_ENTRY_PROMPT,
  RESTORE_TITLE,
  VERIFY_TITLE,
  BACKUP_REQUESTED,
  BackupPanel,
  POLL_ACTIVE_MS,
  POLL_IDLE_MS,
  POLL_RETRY_MS,
  RESTORED,
  RESTORE_CONSENT_MISSING,
  VERIFIED,
  destinationHasCopy,
  entryStateText,
  mebibytes,
  problemOf,
  showMoreText,
  summaryOf,
  type BackupEntry,
  type BackupStatus,
} from './backup';

// Runs on the fake clock: `settle` plays every pending timer, so a check that nothing happened
// still holds however late it would have happened.
beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

class ManualTimers implements Timers {
  readonly pending = new Map<number, { ms: number; callback: () => void }>();
  private next = 1;
  set(callback: () => void, ms: number) {
    const id = this.next++;
    this.pending.set(id, { ms, callback });
    return id;
  }
  clear(handle: unknown) {
    this.pending.delete(handle as number);
  }
  delays() {
    return [...this.pending.values()].map((timer) => timer.ms);
  }
  async fire() {
    const all = [...this.pending];
    this.pending.clear();
    for (const [, timer] of all) timer.callback();
    await settle();
  }
}

const entry = (over: Partial<BackupEntry> = {}): BackupEntry => ({
  id: 'e1',
  path: '/backups/a-1.velmoranotes',
  createdAt: 1_700_000_000_000,
  verifiedAt: 1_700_000_100_000,
  bytes: 3 * 1_048_576,
  encrypted: false,
  state: 'verified-at-recorded-time',
  ...over,
});

const status = (over: Partial<BackupStatus> = {}): BackupStatus => ({
  sourceId: 'o1',
  sourcePath: '/a.velmoranotes',
  archiveId: 'id-a',
  origins: [
    { id: 'o1', path: '/a.velmoranotes', archiveId: 'id-a' },
    { id: 'o2', path: '/old.velmoranotes', archiveId: 'id-b' },
  ],
  settings: { frequency: 'daily', retention: 7, cleanup: false },
  destination: '/backups',
  sameVolume: true,
  running: false,
  lastSuccess: null,
  lastAttempt: null,
  error: null,
  cleanupWarning: null,
  entries: [entry()],
  ...over,
});

async function setup(answer: () => BackupStatus = () => status()) {
  const host = new FakeHost();
  host.on('load_workspace', () => ({ raw: JSON.stringify(notebook(1)), session: 's1', info: { kind: 'sqlite', path: '/a.velmoranotes' } }));
  host.on('backup_status', (args) => (args.origin === 'o2' ? status({ sourceId: 'o2', sourcePath: '/old.velmoranotes' }) : answer()));
  const session = new NotebookSession({ host, starter: () => starterNotebook((k) => k) });
  await session.load();
  const actions = new ArchiveActions(host, session, true, () => starterNotebook((k) => k));
  const timers = new ManualTimers();
  const panel = new BackupPanel(host, session, actions, () => true, timers);
  host.calls.length = 0;
  panel.start();
  await settle();
  return { host, session, actions, panel, timers };
}

describe('backup panel', () => {
  it('polls every 60 seconds when closed and idle, every 2 seconds when open or running, and stops when removed', async () => {
    let running = false;
    const { host, panel, timers } = await setup(() => status({ running }));
    expect(timers.delays()).toEqual([POLL_IDLE_MS]);
    panel.setOpen(true);
    expect(timers.delays()).toEqual([POLL_ACTIVE_MS]);
    panel.setOpen(false);
    running = true;
    await timers.fire();
    expect(timers.delays()).toEqual([POLL_ACTIVE_MS]);
    panel.stop();
    expect(timers.delays()).toEqual([]);
    const before = host.called('backup_status').length;
    await panel.fetch();
    expect(host.called('backup_status')).toHaveLength(before);
  });

  it('uses only the latest status answer', async () => {
    const { host, panel } = await setup();
    host.hold('backup_status');
    const first = panel.fetch();
    const second = panel.fetch();
    const [older, newer] = host.called('backup_status').slice(-2);
    newer!.resolve(status({ archiveId: 'new' }));
    await second;
    older!.resolve(status({ archiveId: 'old' }));
    await first;
    expect(panel.snapshot().status!.archiveId).toBe('new');
  });

  it('fixes the current origin from the first answer and resets the retention input from the stored value', async () => {
    let retention = 7;
    const { panel } = await setup(() => status({ settings: { frequency: 'daily', retention, cleanup: false } }));
    expect(panel.snapshot().currentOrigin).toBe('o1');
    expect(panel.snapshot().retentionText).toBe('7');
    panel.setRetentionText('12');
    await panel.fetch();
    expect(panel.snapshot().retentionText).toBe('12');
    retention = 20;
    await panel.fetch();
    expect(panel.snapshot().retentionText).toBe('20');
  });

  it('sends whole settings objects with one field replaced, then fetches the status again', async () => {
    const { host, panel } = await setup();
    host.calls.length = 0;
    await panel.setFrequency('weekly');
    panel.setRetentionText('15');
    await panel.saveRetention();
    await panel.setCleanup(true);
    const sent = host.called('backup_settings').map((call) => call.args.settings);
    expect(sent).toEqual([
      { frequency: 'weekly', retention: 7, cleanup: false },
      { frequency: 'daily', retention: 15, cleanup: false },
      { frequency: 'daily', retention: 7, cleanup: true },
    ]);
    const order = host.calls.map((call) => call.command).filter((c) => c !== 'save_workspace');
    expect(order.slice(0, 2)).toEqual(['backup_settings', 'backup_status']);
  });

  it('requests a manual backup and reports it; folder choice and reset carry their flag', async () => {
    const { host, panel } = await setup();
    await panel.backupNow();
    expect(host.called('backup_start')[0]!.args.manual).toBe(true);
    expect(panel.snapshot().message).toEqual({ key: BACKUP_REQUESTED });
    await panel.chooseFolder(false);
    await panel.chooseFolder(true);
    expect(host.called('backup_folder').map((call) => call.args.reset)).toEqual([false, true]);
  });

  it('"backup requested" goes once a status shows the run over, and not before', async () => {
    let current = status({ lastAttempt: 1_000 });
    const { panel, timers } = await setup(() => current);
    await panel.backupNow();
    expect(panel.snapshot().message).toEqual({ key: BACKUP_REQUESTED });
    // Cases in order: the run not started yet, running, then over with a new attempt.
    const cases: [Partial<BackupStatus>, boolean][] = [
      [{ lastAttempt: 1_000, running: false }, true],
      [{ lastAttempt: 2_000, running: true }, true],
      [{ lastAttempt: 2_000, running: false }, false],
    ];
    for (const [over, shown] of cases) {
      current = status(over);
      await timers.fire();
      expect(panel.snapshot().message, JSON.stringify(over)).toEqual(shown ? { key: BACKUP_REQUESTED } : null);
    }
    // Another message (a verification) is not taken for the request.
    await panel.verify(entry());
    await timers.fire();
    expect(panel.snapshot().message).toEqual({ key: VERIFIED });
  });

  it('shows 30 more entries at a time; another history starts again at 30', async () => {
    const many = Array.from({ length: 75 }, (_, i) => entry({ id: `e${i}` }));
    const { panel } = await setup(() => status({ entries: many }));
    expect(panel.snapshot().shown).toBe(30);
    panel.showMore();
    panel.showMore();
    expect(panel.snapshot().shown).toBe(90);
    panel.selectOrigin('o2');
    expect(panel.snapshot().shown).toBe(30);
  });

  it('disables settings for another origin while verification still runs against the shown one', async () => {
    const { host, panel } = await setup();
    expect(panel.settingsEnabled()).toBe(true);
    panel.selectOrigin('o2');
    await settle();
    expect(panel.snapshot().status!.sourceId).toBe('o2');
    expect(panel.settingsEnabled()).toBe(false);
    await panel.verify(entry());
    expect(host.called('backup_verify')[0]!.args).toMatchObject({ entry: 'e1', origin: 'o2', restore: false, consent: false });
    expect(panel.snapshot().message).toEqual({ key: VERIFIED });
  });

  it.each([
    ['plain restore', entry(), null, { restore: true, consent: true }, '/r.velmoranotes', { key: RESTORED, path: '/r.velmoranotes' }],
    ['restore with the file choice cancelled', entry(), null, { restore: true, consent: true }, null, null],
    ['encrypted restore', entry({ encrypted: true }), 'vecchia', { restore: true, consent: true, password: 'vecchia' }, '/r.velmoranotes', { key: RESTORED, path: '/r.velmoranotes' }],
  ] as const)('%s', async (_name, which, password, sent, answer, message) => {
    const { host, panel, actions } = await setup();
    host.on('backup_verify', () => answer);
    const running = panel.restore(which, true);
    if (password !== null) {
      await settle();
      const ask = actions.snapshot().ask!;
      expect(ask.mode).toBe('unlock');
      expect(ask.prompt).toBe(BACKUP_ENTRY_PROMPT);
      expect(ask.title).toBe(RESTORE_TITLE);  // a restore, not an unlock of the archive
      ask.answer({ currentPassword: password, consent: false });
    }
    await running;
    const call = host.called('backup_verify')[0]!;
    expect(call.args).toMatchObject({ ...sent, ...(password !== null ? { password: '' } : {}) });
    expect(panel.snapshot().message).toEqual(message);
  });

  it('opens the restored copy through the archive flow, without a file dialog', async () => {
    const { host, panel } = await setup();
    host.on('backup_verify', () => '/r.velmoranotes');
    await panel.restore(entry(), true);
    expect(panel.snapshot().message).toEqual({ key: RESTORED, path: '/r.velmoranotes' });
    await panel.openRestored();
    expect(host.called('archive_action')[0]!.args).toMatchObject({ kind: 'open', launched: true });
    expect(panel.snapshot().message).toBeNull();
  });

  it('asks the password of an encrypted backup under the title of what is being done', async () => {
    const { host, panel, actions } = await setup();
    host.on('backup_verify', () => null);
    const running = panel.verify(entry({ encrypted: true }));
    await settle();
    const ask = actions.snapshot().ask!;
    expect(ask.title).toBe(VERIFY_TITLE);  // never the archive's "Sblocca archivio"
    ask.answer({ currentPassword: 'vecchia', consent: false });
    await running;
    expect(host.called('backup_verify')[0]!.args).toMatchObject({ restore: false, password: '' });
  });

  it('sends nothing for a restore without consent or with the password dialog cancelled', async () => {
    const { host, panel, actions } = await setup();
    await panel.restore(entry(), false);
    expect(panel.snapshot().actionError).toBe(RESTORE_CONSENT_MISSING);
    const running = panel.restore(entry({ encrypted: true }), true);
    await settle();
    actions.snapshot().ask!.answer(null);
    await running;
    expect(host.called('backup_verify')).toHaveLength(0);
    expect(panel.snapshot().message).toBeNull();
    expect(panel.snapshot().actionError).toBeNull();
  });

  it('refuses a command while another operation runs, and holds the session busy while its own runs', async () => {
    const { host, panel, session } = await setup();
    host.hold('backup_start');
    const running = panel.backupNow();
    await settle();
    expect(session.snapshot().busy).toBe(true);
    expect(panel.working()).toBe(true);
    await panel.setCleanup(true);
    expect(panel.snapshot().actionError).toBe(BUSY);
    expect(host.called('backup_settings')).toHaveLength(0);
    host.called('backup_start')[0]!.resolve(null);
    await running;
    expect(session.snapshot().busy).toBe(false);
  });

  describe('status asked while the notebook saves', () => {
    const REFUSED = '[VL_SAVE_GENERATION] Sessione, revisione o file cambiato. Le modifiche in memoria restano da salvare.';

    // The native side as it answers: a save commits at once and its answer may come later; the
    // status is refused unless it names the revision last saved.
    async function withNative() {
      const setup_ = await setup();
      const { host, session } = setup_;
      const native = { revision: 0, replies: [] as (() => void)[] };
      const save = (args: Record<string, unknown>) => {
        native.revision = args.revision as number;
        return new Promise<null>((resolve) => native.replies.push(() => resolve(null)));
      };
      host.on('save_workspace', save).on('save_patch', save);
      host.on('backup_status', (args) => {
        if (args.revision !== native.revision) throw REFUSED;
        return status();
      });
      const edit = (title: string) => {
        session.update((w) => ({ ...w, title }));
        return session.flush();
      };
      return { ...setup_, native, edit };
    }

    it('never reports the refusal of a revision a save in flight replaced, and asks again', async () => {
      const { host, panel, timers, native, edit } = await withNative();
      panel.setOpen(true);
      const saving = edit('typed while the panel is open');
      await settle();
      expect(native.replies).toHaveLength(1);
      await panel.fetch();
      expect(host.called('backup_status').at(-1)!.args.revision).toBe(0);
      expect(panel.snapshot().fetchError).toBeNull();
      expect(problemOf(panel.snapshot())).toBe('');
      expect(timers.delays()).toEqual([POLL_RETRY_MS]);
      native.replies.shift()!();
      await saving;
      await timers.fire();
      expect(host.called('backup_status').at(-1)!.args.revision).toBe(native.revision);
      expect(panel.snapshot().fetchError).toBeNull();
      expect(timers.delays()).toEqual([POLL_ACTIVE_MS]);
    });

    it('reports the refusal when no save explains it', async () => {
      const { panel, native, timers } = await withNative();
      native.revision = 7;  // the native side saved a revision this page never sent
      await panel.fetch();
      expect(panel.snapshot().fetchError).toBe(REFUSED);
      expect(timers.delays()).toEqual([POLL_IDLE_MS]);
    });

    it('after a verification and a restore, typing on leaves no error behind', async () => {
      const { host, panel, timers, native, edit } = await withNative();
      host.on('backup_verify', (args) => (args.restore ? '/r.velmoranotes' : null));
      panel.setOpen(true);
      await panel.verify(entry());
      await panel.restore(entry(), true);
      expect(panel.snapshot().message).toEqual({ key: RESTORED, path: '/r.velmoranotes' });
      for (const word of ['uno', 'due', 'tre']) {
        const saving = edit(word);
        await settle();
        await timers.fire();  // the panel's poll lands while the save is in flight
        native.replies.shift()!();
        await saving;
        expect(panel.snapshot().fetchError).toBeNull();
      }
      await timers.fire();
      expect(problemOf(panel.snapshot())).toBe('');
      expect(host.called('backup_status').at(-1)!.args.revision).toBe(native.revision);
    });
  });

  it('reports its problems joined, and summarises the state', async () => {
    const { host, panel } = await setup(() => status({ error: 'copia fallita', cleanupWarning: 'ricevuta assente' }));
    expect(problemOf(panel.snapshot())).toBe('copia fallita · ricevuta assente');
    expect(summaryOf(panel.snapshot()).key).toBe('Attenzione richiesta');
    host.on('backup_status', () => status({ lastSuccess: 5 }));
    await panel.fetch();
    expect(summaryOf(panel.snapshot())).toEqual({ key: 'Ultimo: {{v0}}', at: 5 });
    host.on('backup_status', () => status({ running: true }));
    await panel.fetch();
    expect(summaryOf(panel.snapshot()).key).toBe('In corso…');
  });
});

describe('backup panel texts', () => {
  it.each([
    [0, '0'],
    [1_048_576, '1'],
    [1_572_864, '1.5'],
    [1_000_000, '0.95'],
    [10_485, '0.01'],
  ])('%i bytes are %s MiB', (bytes, text) => {
    expect(mebibytes(bytes)).toBe(text);
  });

  it.each([
    ['verified-at-recorded-time', 'Verificato il {{v0}}; nessun cambiamento rilevato nei metadati del file.'],
    ['missing', 'File mancante: ricollega il supporto.'],
    ['changed', 'File cambiato: validità non confermata, copia conservata.'],
    ['unreadable', 'File non disponibile: validità non confermata.'],
  ])('state %s reads %s', (state, key) => {
    expect(entryStateText(entry({ state })).key).toBe(key);
  });

  it.each([
    ['/backups', '/backups/a.velmoranotes', 'verified-at-recorded-time', true],
    ['/backups/', '/backups/a.velmoranotes', 'verified-at-recorded-time', true],
    ['C:\\backups', 'C:\\backups\\a.velmoranotes', 'verified-at-recorded-time', true],
    ['/backups', '/backups-old/a.velmoranotes', 'verified-at-recorded-time', false],
    ['/backups', '/backups/a.velmoranotes', 'missing', false],
  ])('destination %s with %s (%s) holds a copy: %s', (destination, path, state, expected) => {
    expect(destinationHasCopy(status({ destination, entries: [entry({ path, state })] }))).toBe(expected);
  });

  it.each([
    ['it-IT', 'Mostra altri 30 backup (30 di 75)'],
    ['en-US', 'Show 30 more backups (30 of 75)'],
    ['de-DE', '30 weitere Sicherungen anzeigen (30 von 75)'],
    ['fr-FR', 'Afficher 30 sauvegardes de plus (30 sur 75)'],
    ['es-ES', 'Mostrar 30 copias más (30 de 75)'],
  ] as const)('the history\'s "show more" in %s reads %s', (language, text) => {
    const catalog: Record<string, string> = CATALOGS[language];
    expect(showMoreText((key) => catalog[key] ?? `<missing ${key}>`, 30, 75)).toBe(text);
  });
});
