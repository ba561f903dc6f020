import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { BUSY, UNLOCK_FAILED } from '../shell/session';
import { FakeHost, settle } from '../testing/fakeHost';
import { notebook } from '../testing/notebooks';
import { starterNotebook } from '../notebook/starter';
import {
  ALREADY_OPEN,
  ArchiveActions,
  COPY_VERIFIED,
  DESKTOP_ONLY,
  OPENED_VERIFIED,
  PENDING_CHANGES,
  availableActions,
  type ArchiveActionKind,
  type PasswordResult,
} from './archiveActions';
import { CONSENT_MISSING, EMPTY_PASSWORD, PASSWORDS_DIFFER, checkPasswordForm } from './passwordForm';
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

async function setup(native = true) {
  const host = new FakeHost();
  host.on('load_workspace', () => ({ raw: JSON.stringify(notebook(1)), session: 's1', info: { kind: 'sqlite', path: '/a.velmoranotes' } }));
  host.on('archive_info', () => ({ kind: 'sqlite', path: '/b.velmoranotes', encrypted: true }));
  host.on('activate_archive', () => ({ raw: other, session: 's2', info: { kind: 'sqlite', path: '/b.velmoranotes' } }));
  const session = testSession(host);
  await session.load();
  let activated = 0;
  const actions = new ArchiveActions(host, session, native, () => starterNotebook((k) => k), () => (activated += 1));
  host.calls.length = 0;
  return { host, session, actions, activated: () => activated };
}

/** Answers the next password dialog with the given result (a copy is kept to check the wipe). */
async function answer(actions: ArchiveActions, result: PasswordResult | null): Promise<PasswordResult | null> {
  await settle();
  const ask = actions.snapshot().ask;
  expect(ask).not.toBeNull();
  ask!.answer(result);
  return result;
}

const commands = (host: FakeHost) => host.calls.map((call) => call.command);

describe('archive actions', () => {
  it.each([
    ['new', { kind: 'new', fresh: true }],
    ['open', { kind: 'open', fresh: false }],
    ['migrate', { kind: 'migrate', fresh: false }],
  ] as const)('%s: prepares, checks and activates the other archive, then refreshes the info', async (kind, expected) => {
    const { host, session, actions, activated } = await setup();
    host.on('archive_action', () => ({ path: '/b.velmoranotes', token: 't1', raw: other }));
    await actions.run(kind);
    expect(commands(host)).toEqual(['archive_action', 'activate_archive', 'archive_info']);
    const sent = host.calls[0]!.args;
    expect(sent.kind).toBe(expected.kind);
    expect(sent.session).toBe('s1');
    expect(typeof sent.raw === 'string').toBe(expected.fresh);
    expect(host.calls[1]!.args.token).toBe('t1');
    expect(session.snapshot().workspace!.id).toBe(notebook(2).id);
    expect(session.repository.session).toBe('s2');
    expect(session.snapshot().info!.path).toBe('/b.velmoranotes');
    expect(actions.snapshot().message).toEqual({ key: '{{v0}}: {{v1}}', label: OPENED_VERIFIED, path: '/b.velmoranotes' });
    expect(activated()).toBe(1);
  });

  it.each([
    ['portable copy', 'copy', { path: '/copy.velmoranotes' }, { key: '{{v0}}: {{v1}}', label: COPY_VERIFIED, path: '/copy.velmoranotes' }],
    ['already open', 'open', { path: '/a.velmoranotes', alreadyOpen: true }, { key: ALREADY_OPEN }],
    ['cancelled file choice', 'open', null, null],
  ] as const)('%s keeps the notebook and reports without activating', async (_name, kind, prepared, message) => {
    const { host, session, actions } = await setup();
    host.on('archive_action', () => prepared);
    await actions.run(kind as ArchiveActionKind);
    expect(host.called('activate_archive')).toHaveLength(0);
    expect(session.snapshot().workspace!.id).toBe(notebook(1).id);
    expect(actions.snapshot().message).toEqual(message);
    expect(session.snapshot().archiveError).toBeNull();
  });

  it.each([
    ['a document that fails the check', { raw: '{"broken":true}' }, false],
    ['an activation that fails', { raw: other }, true],
  ])('cancels the prepared archive after %s and shows the failure', async (_name, prepared, activationFails) => {
    const { host, session, actions } = await setup();
    host.on('archive_action', () => ({ path: '/b.velmoranotes', token: 't1', ...prepared }));
    if (activationFails) host.on('activate_archive', () => {
      throw '[VL_IO] activation';
    });
    await actions.run('open');
    expect(host.called('cancel_prepared_archive')).toHaveLength(1);
    expect(session.snapshot().archiveError).not.toBeNull();
    expect(session.snapshot().workspace!.id).toBe(notebook(1).id);
    expect(session.snapshot().busy).toBe(false);
  });

  it('lists the plain copies in the encrypt dialog, sends the secrets and wipes them afterwards', async () => {
    const { host, actions } = await setup();
    host.on('plaintext_copies', () => ['/a.velmoranotes', '/old.json']);
    let seen: Record<string, unknown> = {};
    host.on('archive_action', (args) => {
      seen = { ...args };
      return { path: '/a-enc.velmoranotes', token: 't2', raw: other };
    });
    const running = actions.run('encrypt');
    await settle();
    expect(actions.snapshot().ask!.mode).toBe('encrypt');
    expect(actions.snapshot().ask!.files).toEqual(['/a.velmoranotes', '/old.json']);
    const result = await answer(actions, { password: 'segreto', confirmation: 'segreto', consent: true });
    await running;
    expect(seen).toMatchObject({ kind: 'encrypt', password: 'segreto', confirmation: 'segreto', consent: true, raw: null });
    expect(result).toEqual({ consent: true });
    // The argument object the host kept no longer holds the password either.
    expect(host.called('archive_action')[0]!.args.password).toBe('');
    expect(commands(host)).toEqual(['plaintext_copies', 'archive_action', 'activate_archive', 'archive_info']);
  });

  it.each([
    ['new-encrypted', 'new-encrypted'],
    ['change-password', 'change-password'],
    ['decrypt', 'decrypt'],
  ] as const)('%s: a cancelled dialog sends nothing', async (kind, mode) => {
    const { host, actions, session } = await setup();
    const running = actions.run(kind);
    await settle();
    expect(actions.snapshot().ask!.mode).toBe(mode);
    await answer(actions, null);
    await running;
    expect(commands(host)).toEqual([]);
    expect(session.snapshot().busy).toBe(false);
  });

  it('sends new-encrypted as new with the starter notebook and wipes the secrets when the command fails', async () => {
    const { host, actions, session } = await setup();
    host.on('archive_action', () => {
      throw '[VL_IO] disco pieno';
    });
    const running = actions.run('new-encrypted');
    const result = await answer(actions, { password: 'p', confirmation: 'p', consent: true });
    await running;
    const sent = host.called('archive_action')[0]!.args;
    expect(sent.kind).toBe('new');
    expect(typeof sent.raw).toBe('string');
    expect(result).toEqual({ consent: true });
    expect(session.snapshot().archiveError).toBe('[VL_IO] disco pieno');
  });

  it('switches to the unlock loop when the archive answers that it is locked', async () => {
    const { host, actions, session } = await setup();
    host.on('archive_action', () => {
      throw '[VL_LOCKED] ARCHIVE_LOCKED';
    });
    host.on('unlock_archive', () => ({ raw: other, token: 'u1' }));
    const running = actions.run('open');
    await settle();
    session.snapshot().password!.answer('giusta');
    await running;
    expect(commands(host)).toEqual(['archive_action', 'unlock_archive', 'activate_archive', 'archive_info']);
    expect(session.snapshot().workspace!.id).toBe(notebook(2).id);
  });

  it('refuses to start with changes that cannot be saved, and outside the application', async () => {
    const first = await setup();
    first.host.on('save_workspace', () => {
      throw '[VL_IO] scrittura';
    });
    first.session.update((w) => ({ ...w, title: 'changed' }));
    await first.actions.run('open');
    expect(first.session.snapshot().archiveError).toBe(PENDING_CHANGES);
    expect(first.host.called('archive_action')).toHaveLength(0);

    const preview = await setup(false);
    await preview.actions.run('open');
    expect(preview.session.snapshot().archiveError).toBe(DESKTOP_ONLY);
    expect(preview.host.called('archive_action')).toHaveLength(0);
  });

  it('is ignored while another operation runs, and the session refuses a second exclusive one', async () => {
    const { host, actions, session } = await setup();
    host.hold('archive_action');
    const running = actions.run('open');
    await settle();
    await actions.run('copy');
    expect(host.called('archive_action')).toHaveLength(1);
    await expect(session.operate(async () => 1)).rejects.toBe(BUSY);
    host.called('archive_action')[0]!.resolve(null);
    await running;
    expect(session.snapshot().busy).toBe(false);
  });

  it('fails the unlock action after three wrong passwords with the unlock text', async () => {
    const { host, actions, session } = await setup();
    host.on('unlock_archive', () => {
      throw 'wrong';
    });
    const running = actions.run('unlock');
    for (let i = 0; i < 3; i += 1) {
      await settle();
      session.snapshot().password!.answer('sbagliata');
    }
    await running;
    expect(host.called('cancel_prepared_archive')).toHaveLength(3);
    expect(session.snapshot().archiveError).toBe(UNLOCK_FAILED);
  });
});

describe('archive controls offered', () => {
  it.each([
    ['nothing loaded yet (start-up screen)', null, false, ['new', 'open', 'new-encrypted']],
    ['a plain archive', { kind: 'sqlite' }, true, ['new', 'open', 'copy', 'new-encrypted', 'encrypt']],
    [
      'an encrypted archive',
      { kind: 'sqlite', encrypted: true },
      true,
      ['new', 'open', 'copy', 'new-encrypted', 'change-password', 'decrypt'],
    ],
    ['a locked archive', { kind: 'sqlite', encrypted: true, locked: true }, false, ['new', 'open', 'new-encrypted', 'unlock']],
    ['an archive whose notebook failed to load', { kind: 'sqlite' }, false, ['new', 'open', 'new-encrypted']],
    ['the older JSON store', { kind: 'legacy' }, true, ['new', 'open', 'migrate', 'new-encrypted']],
    ['the browser preview', { kind: 'preview' }, true, ['new', 'open', 'new-encrypted']],
  ] as const)('%s: %j', (_name, info, loaded, expected) => {
    expect(availableActions(info, loaded)).toEqual(expected);
  });
});

describe('password form', () => {
  const form = (current: string, password: string, confirmation: string, consent: boolean) => ({
    current,
    password,
    confirmation,
    consent,
  });
  it.each([
    ['unlock', form('', '', '', false), EMPTY_PASSWORD],
    ['unlock', form('x', '', '', false), null],
    ['encrypt', form('', '', '', true), EMPTY_PASSWORD],
    ['encrypt', form('', 'a', 'b', true), PASSWORDS_DIFFER],
    ['encrypt', form('', 'a', 'a', false), CONSENT_MISSING],
    ['encrypt', form('', 'a', 'a', true), null],
    ['change-password', form('', 'a', 'a', true), EMPTY_PASSWORD],
    ['change-password', form('old', 'a', 'b', true), PASSWORDS_DIFFER],
    ['decrypt', form('old', '', '', false), CONSENT_MISSING],
    ['decrypt', form('old', '', '', true), null],
    ['new-encrypted', form('', 'n', 'n', true), null],
  ] as const)('%s with %o gives %s', (mode, values, problem) => {
    expect(checkPasswordForm(mode, values)).toBe(problem);
  });
});
