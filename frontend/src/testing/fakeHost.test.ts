import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeHost, settle, untilTheClockMoves } from './fakeHost';

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe('settling the fake host', () => {
  // A command sent only after a delay and a chain of promises: the shape of a late save or retry.
  const lateCall = (host: FakeHost, delay: number) =>
    setTimeout(() => {
      void Promise.resolve()
        .then(() => Promise.resolve())
        .then(() => host.invoke('save_workspace'));
    }, delay);

  it.each([0, 250, 60_000])('settle lets a command sent %i ms later happen before the check', async (delay) => {
    const host = new FakeHost();
    lateCall(host, delay);
    await settle();
    expect(host.called('save_workspace')).toHaveLength(1);
  });

  it('untilTheClockMoves runs queued callbacks but no timer', async () => {
    const host = new FakeHost();
    void Promise.resolve().then(() => host.invoke('load_workspace'));
    lateCall(host, 0);
    await untilTheClockMoves();
    expect(host.called('load_workspace')).toHaveLength(1);
    expect(host.called('save_workspace')).toHaveLength(0);
  });

  it('refuses to stand for a proof on the real clock', async () => {
    vi.useRealTimers();
    await expect(settle()).rejects.toThrow(/fake clock/);
  });
});
