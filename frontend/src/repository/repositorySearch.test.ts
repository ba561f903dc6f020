import { describe, expect, it } from 'vitest';
import { WorkspaceRepository } from './repository';
import { FakeHost } from '../testing/fakeHost';
import { notebook, withText } from '../testing/notebooks';
import { starterNotebook } from '../notebook/starter';
import type { Workspace } from '../notebook/types';

const starter = () => starterNotebook((key) => key);

describe('repository search', () => {
  it('asks the archive for one page under the saved session and revision, and keeps only the hit members', async () => {
    const host = new FakeHost();
    const page = {
      items: [{ key: 'text:b', lessonId: 'l1', nodeId: 'b', kind: 'text', lessonTitle: 'L', path: 'L', title: '', body: '', snippet: 's', rank: -2 }],
      total: 41,
      offset: 20,
      generation: 7,
    };
    host.on('search_archive', () => page);
    const repository = new WorkspaceRepository(host);
    repository.accept({ raw: JSON.stringify(notebook(2, true)), session: 's9', info: { kind: 'sqlite' } }, starter);
    repository.revision = 4;
    const answer = await repository.search('parola', 20, 20);
    expect(host.called('search_archive')[0]!.args).toEqual({ session: 's9', revision: 4, query: 'parola', offset: 20, limit: 20 });
    expect(answer).toEqual({
      items: [{ key: 'text:b', lessonId: 'l1', nodeId: 'b', kind: 'text', lessonTitle: 'L', path: 'L', title: '', snippet: 's' }],
      total: 41,
      offset: 20,
    });
    await repository.rebuildSearch();
    expect(host.called('rebuild_search')[0]!.args).toEqual({ session: 's9', revision: 4 });
  });

  it('searches in the page over the notebook as last saved, never over unsaved edits', async () => {
    const host = new FakeHost();
    const repository = new WorkspaceRepository(host);
    const stored = notebook(2);
    stored.navigation!.documents.l1 = withText(stored.navigation!.documents.l1!, 'salvato');
    const workspace = repository.accept({ raw: JSON.stringify(stored), session: 's1', info: { kind: 'legacy' } }, starter);
    expect((await repository.search('salv', 0, 20)).items.map((hit) => hit.key)).toEqual(['text:l1-block']);

    const edited = { ...workspace, ...withText(workspace, 'nuovo'), version: 1 } as Workspace;
    expect((await repository.search('nuovo', 0, 20)).total).toBe(0);
    await repository.save(edited, 1, () => 2, () => undefined);
    expect((await repository.search('nuovo', 0, 20)).items.map((hit) => hit.key)).toEqual(['text:l0-block']);
    expect(host.called('search_archive')).toHaveLength(0);
    await repository.rebuildSearch();
    expect(host.called('rebuild_search')).toHaveLength(0);
    expect((await repository.search('nuovo', 0, 20)).total).toBe(1);
  });
});
