import { describe, expect, it } from 'vitest';
import { BACKUP_KEY, CHANGED_ELSEWHERE, DISK_FULL, PreviewHost, STALE_WRITE, VERIFY_FAILED, WORKSPACE_KEY } from './previewHost';
import type { SessionLoad } from '../repository/repository';
import { notebook } from '../testing/notebooks';

class MemoryStorage {
  readonly map = new Map<string, string>();
  quota = Infinity;
  dropWrites = false;
  getItem(key: string) {
    return this.map.get(key) ?? null;
  }
  setItem(key: string, value: string) {
    if (value.length > this.quota) throw new DOMException('full', 'QuotaExceededError');
    if (!this.dropWrites) this.map.set(key, value);
  }
  removeItem(key: string) {
    this.map.delete(key);
  }
  preserved() {
    return [...this.map.keys()].filter((key) => key.includes('.preserved.'));
  }
}

const text = (title: string) => {
  const workspace = notebook(1);
  workspace.title = title;
  workspace.navigation!.nodes[0]!.title = title;
  return JSON.stringify(workspace);
};

async function open(storage: MemoryStorage) {
  const host = new PreviewHost(storage);
  const load = await host.invoke<SessionLoad>('load_workspace', { initialRaw: '{}' });
  return { host, load };
}

describe('browser preview storage', () => {
  it('starts empty, saves, keeps the previous version and reloads the last save', async () => {
    const storage = new MemoryStorage();
    const { host, load } = await open(storage);
    expect(load.raw).toBeNull();
    expect(load.info).toMatchObject({ kind: 'preview', path: 'Anteprima browser' });
    await host.invoke('save_workspace', { raw: text('uno'), session: load.session, revision: 1 });
    await host.invoke('save_workspace', { raw: text('due'), session: load.session, revision: 2 });
    expect(storage.getItem(BACKUP_KEY)).toBe(text('uno'));
    const again = await open(storage);
    expect(again.load.raw).toBe(text('due'));
    expect(again.load.session).not.toBe(load.session);
  });

  it('refuses old sessions, old revisions and invalid documents', async () => {
    const storage = new MemoryStorage();
    const { host, load } = await open(storage);
    await expect(host.invoke('save_workspace', { raw: text('x'), session: 'other', revision: 1 })).rejects.toBe(STALE_WRITE);
    await host.invoke('save_workspace', { raw: text('x'), session: load.session, revision: 2 });
    await expect(host.invoke('save_workspace', { raw: text('y'), session: load.session, revision: 2 })).rejects.toBe(STALE_WRITE);
    await expect(host.invoke('save_workspace', { raw: '{"version":1}', session: load.session, revision: 3 })).rejects.toBe(
      'Archivio non valido: versione o identità',
    );
    expect(storage.getItem(WORKSPACE_KEY)).toBe(text('x'));
  });

  it('never overwrites a notebook another window saved meanwhile', async () => {
    const storage = new MemoryStorage();
    const first = await open(storage);
    const second = await open(storage);
    await second.host.invoke('save_workspace', { raw: text('altra finestra'), session: second.load.session, revision: 1 });
    await expect(
      first.host.invoke('save_workspace', { raw: text('questa'), session: first.load.session, revision: 1 }),
    ).rejects.toBe(CHANGED_ELSEWHERE);
    expect(storage.getItem(WORKSPACE_KEY)).toBe(text('altra finestra'));
  });

  it('sets a damaged notebook aside and opens the backup; with no usable backup it refuses', async () => {
    const storage = new MemoryStorage();
    storage.map.set(WORKSPACE_KEY, '{"rotto"');
    storage.map.set(BACKUP_KEY, text('backup'));
    const { host, load } = await open(storage);
    expect(load.raw).toBe(text('backup'));
    expect(storage.preserved()).toHaveLength(1);
    expect(storage.getItem(storage.preserved()[0]!)).toBe('{"rotto"');
    // The first save replaces the damaged text; the damaged text does not become the backup.
    await host.invoke('save_workspace', { raw: text('nuovo'), session: load.session, revision: 1 });
    expect(storage.getItem(BACKUP_KEY)).toBe(text('backup'));

    const broken = new MemoryStorage();
    broken.map.set(WORKSPACE_KEY, '[]');
    await expect(open(broken)).rejects.toBe('Archivio non valido: versione o identità');
    expect(broken.getItem(WORKSPACE_KEY)).toBe('[]');
  });

  it('reports a full storage as a full disk and a write that did not stick as failed', async () => {
    const storage = new MemoryStorage();
    const { host, load } = await open(storage);
    storage.quota = 10;
    await expect(host.invoke('save_workspace', { raw: text('x'), session: load.session, revision: 1 })).rejects.toBe(DISK_FULL);
    storage.quota = Infinity;
    storage.dropWrites = true;
    await expect(host.invoke('save_workspace', { raw: text('x'), session: load.session, revision: 2 })).rejects.toBe(VERIFY_FAILED);
  });
});
