import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeHost, settle } from '../testing/fakeHost';
import { notebook } from '../testing/notebooks';
import { starterNotebook } from '../notebook/starter';
import { ArchiveActions } from './archiveActions';
import { LaunchedFiles } from './launch';
import { StartupController, screenOf } from './startup';
import { testSession } from '../testing/session';

// Runs on the fake clock: `settle` plays every pending timer, so a check that nothing happened
// still holds however late it would have happened.
beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

const other = JSON.stringify(notebook(2));

function setup() {
  const host = new FakeHost();
  host.on('startup_archive', () => '/a.velmoranotes');
  host.on('load_workspace', () => ({ raw: JSON.stringify(notebook(1)), session: 's1', info: { kind: 'sqlite', path: '/a.velmoranotes' } }));
  host.on('archive_info', () => ({ kind: 'sqlite', path: '/b.velmoranotes' }));
  host.on('activate_archive', () => ({ raw: other, session: 's2', info: { kind: 'sqlite', path: '/b.velmoranotes' } }));
  host.on('archive_action', () => ({ path: '/b.velmoranotes', token: 't1', raw: other }));
  const session = testSession(host);
  const startup = new StartupController(host, session, true, undefined);
  const actions = new ArchiveActions(host, session, true, () => starterNotebook((k) => k), () => startup.answered());
  const launched = new LaunchedFiles(host, session, actions);
  return { host, session, startup, actions, launched };
}

const commands = (host: FakeHost) => host.calls.map((call) => call.command);

describe('files handed over by the desktop', () => {
  it('opens through the archive flow without a dialog, saving the open notebook first', async () => {
    const { host, session, launched } = setup();
    await session.load();
    host.calls.length = 0;
    await launched.request();
    expect(commands(host)).toContain('archive_action');
    const sent = host.called('archive_action')[0]!.args;
    expect(sent).toMatchObject({ kind: 'open', launched: true, session: 's1' });
    expect(session.snapshot().info?.path).toBe('/b.velmoranotes');
  });

  it('waits while another operation runs, then opens once for requests that piled up', async () => {
    const { host, session, actions, launched } = setup();
    await session.load();
    host.hold('archive_action');
    const running = actions.run('open');
    await settle();
    expect(session.snapshot().busy).toBe(true);
    void launched.request();
    void launched.request();
    await settle();
    expect(host.called('archive_action')).toHaveLength(1);
    host.release('archive_action');
    host.called('archive_action')[0]!.resolve(null);  // the dialog was cancelled
    await running;
    await settle();
    const opens = host.called('archive_action');
    expect(opens).toHaveLength(2);
    expect(opens[1]!.args).toMatchObject({ kind: 'open', launched: true });
    expect(session.snapshot().info?.path).toBe('/b.velmoranotes');
  });

  it('a launch at start opens the handed file instead of loading the last archive', async () => {
    const { host, session, startup, launched } = setup();
    await startup.begin(() => launched.request());
    expect(host.called('load_workspace')).toHaveLength(0);
    expect(host.called('archive_action')[0]!.args).toMatchObject({ kind: 'open', launched: true });
    expect(session.snapshot().info?.path).toBe('/b.velmoranotes');
    expect(screenOf(startup.snapshot(), session.snapshot())).toBe('editor');
  });

  const refused = (): Promise<unknown> => Promise.reject('Archivio non valido');
  const nothing = (): unknown => null;
  it.each([
    ['a refused file', refused, '/a.velmoranotes', 'startup', 0],
    ['nothing waiting any more', nothing, '/a.velmoranotes', 'startup', 0],
    ['a refused file on the very first start', refused, null, 'editor', 1],
  ] as const)('after %s at start the usual start follows', async (_, answer, last, screen, loads) => {
    const { host, session, startup, launched } = setup();
    host.on('startup_archive', () => last);
    host.on('archive_action', answer);
    await startup.begin(() => launched.request());
    expect(screenOf(startup.snapshot(), session.snapshot())).toBe(screen);
    expect(host.called('load_workspace')).toHaveLength(loads);
    if (screen === 'startup') expect(startup.snapshot().path).toBe(last);
  });
});
