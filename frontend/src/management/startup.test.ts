import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { NotebookSession, UNLOCK_CANCELLED } from '../shell/session';
import { FakeHost, settle } from '../testing/fakeHost';
import { notebook } from '../testing/notebooks';
import { starterNotebook } from '../notebook/starter';
import { StartupController, screenOf } from './startup';
import { REOPEN_KEY, MANAGEMENT_KEY, managementOpen, setManagementOpen, setReopenLastArchive } from './preferences';
import { PREFERENCE_NOT_SAVED, type KeyValueStorage } from '../i18n/i18n';

// Runs on the fake clock: `settle` plays every pending timer, so a check that nothing happened
// still holds however late it would have happened.
beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

class MemoryStorage implements KeyValueStorage {
  readonly items = new Map<string, string>();
  getItem(key: string) {
    return this.items.get(key) ?? null;
  }
  setItem(key: string, value: string) {
    this.items.set(key, value);
  }
  removeItem(key: string) {
    this.items.delete(key);
  }
}

const broken: KeyValueStorage = {
  getItem: () => {
    throw new Error('denied');
  },
  setItem: () => {
    throw new Error('denied');
  },
  removeItem: () => undefined,
};

function setup(startup: unknown, reopen: string | null, native = true) {
  const host = new FakeHost();
  host.on('startup_archive', () => {
    if (startup instanceof Error) throw startup.message;
    return startup;
  });
  host.on('load_workspace', () => ({ raw: JSON.stringify(notebook(1)), session: 's1', info: { kind: 'sqlite', path: '/a.velmoranotes' } }));
  const storage = new MemoryStorage();
  if (reopen !== null) storage.setItem(REOPEN_KEY, reopen);
  const session = new NotebookSession({ host, starter: () => starterNotebook((k) => k) });
  const controller = new StartupController(host, session, native, storage);
  return { host, session, controller };
}

describe('start-up sequence', () => {
  it.each([
    // startup_archive answer, stored preference, native, screen, load called
    ['/a.velmoranotes', null, true, 'startup', false],
    ['/a.velmoranotes', 'false', true, 'startup', false],
    ['/a.velmoranotes', 'true', true, 'editor', true],
    [null, null, true, 'editor', true],
    [null, null, false, 'editor', true],
  ] as const)('path %s with preference %s (native %s) shows %s', async (path, reopen, native, screen, loads) => {
    const { host, session, controller } = setup(path, reopen, native);
    await controller.begin();
    expect(screenOf(controller.snapshot(), session.snapshot())).toBe(screen);
    expect(host.called('load_workspace')).toHaveLength(loads ? 1 : 0);
    expect(host.called('startup_archive')).toHaveLength(native ? 1 : 0);
  });

  it('turns a failing start-up question into the load error without loading', async () => {
    const { host, session, controller } = setup(new Error('[VL_IO] disco'), null);
    await controller.begin();
    expect(controller.snapshot().error).toBe('[VL_IO] disco');
    expect(screenOf(controller.snapshot(), session.snapshot())).toBe('load-error');
    expect(host.called('load_workspace')).toHaveLength(0);
  });

  it('continues with the offered archive, and a cancelled unlock returns to the start-up screen', async () => {
    const { host, session, controller } = setup('/locked.velmoranotes', null);
    host.on('load_workspace', () => {
      throw '[VL_LOCKED] ARCHIVE_LOCKED';
    });
    host.on('archive_info', () => ({ kind: 'sqlite', path: '/locked.velmoranotes', locked: true, encrypted: true }));
    await controller.begin();
    const loading = controller.load();
    await settle();
    session.snapshot().password!.answer(null);
    await loading;
    expect(session.snapshot().loadError).toBe(UNLOCK_CANCELLED);
    expect(screenOf(controller.snapshot(), session.snapshot())).toBe('startup');
    expect(controller.snapshot().path).toBe('/locked.velmoranotes');
  });

  it('shows the load error for any other failed load', async () => {
    const { host, session, controller } = setup('/a.velmoranotes', null);
    host.on('load_workspace', () => {
      throw '[VL_DB_CORRUPT] rotto';
    });
    await controller.load();
    expect(screenOf(controller.snapshot(), session.snapshot())).toBe('load-error');
  });
});

describe('interface preferences', () => {
  it('store the reopen choice and the management section state as the fixed strings', () => {
    const storage = new MemoryStorage();
    expect(setReopenLastArchive(storage, true)).toBeNull();
    expect(storage.getItem(REOPEN_KEY)).toBe('true');
    expect(setReopenLastArchive(storage, false)).toBeNull();
    expect(storage.getItem(REOPEN_KEY)).toBe('false');
    expect(managementOpen(storage)).toBe(false);
    setManagementOpen(storage, true);
    expect(storage.getItem(MANAGEMENT_KEY)).toBe('open');
    expect(managementOpen(storage)).toBe(true);
    setManagementOpen(storage, false);
    expect(storage.getItem(MANAGEMENT_KEY)).toBe('closed');
  });

  it('read a refusing storage as defaults and report a refused choice', () => {
    expect(managementOpen(broken)).toBe(false);
    expect(setReopenLastArchive(broken, true)).toBe(PREFERENCE_NOT_SAVED);
    expect(setManagementOpen(undefined, true)).toBe(PREFERENCE_NOT_SAVED);
  });
});
