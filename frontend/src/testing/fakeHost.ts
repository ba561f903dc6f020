// A scriptable command host for tests: every call is recorded and answered by a handler, or
// held open until the test settles it, so orderings and races can be staged exactly.
import { vi } from 'vitest';
import type { CommandHost } from '../repository/repository';

export interface Call {
  command: string;
  args: Record<string, unknown>;
  resolve(value: unknown): void;
  reject(error: unknown): void;
}

export type Handler = (args: Record<string, unknown>, call: Call) => unknown;

export class FakeHost implements CommandHost {
  readonly calls: Call[] = [];
  readonly handlers = new Map<string, Handler>();
  /** Commands whose calls stay pending until settled by the test. */
  readonly held = new Set<string>();

  on(command: string, handler: Handler): this {
    this.handlers.set(command, handler);
    return this;
  }

  hold(command: string): this {
    this.held.add(command);
    return this;
  }

  release(command: string): this {
    this.held.delete(command);
    return this;
  }

  invoke<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
    return new Promise<T>((resolve, reject) => {
      const call: Call = { command, args, resolve: resolve as (value: unknown) => void, reject };
      this.calls.push(call);
      if (this.held.has(command)) return;
      const handler = this.handlers.get(command);
      if (!handler) {
        resolve(null as T);
        return;
      }
      try {
        Promise.resolve(handler(args, call)).then(resolve as (value: unknown) => void, reject);
      } catch (error) {
        reject(error);
      }
    });
  }

  called(command: string): Call[] {
    return this.calls.filter((call) => call.command === command);
  }
}

// Taken before any test installs the fake clock.
const realSetTimeout = globalThis.setTimeout;

/**
 * Lets everything run that can while the fake clock stands still: every queued callback, but no
 * timer, however short. A check after it that something waits for a timer cannot pass early.
 */
export async function untilTheClockMoves(): Promise<void> {
  await new Promise((resume) => realSetTimeout(resume, 0));
}

/**
 * Runs every queued callback and every timer, however far ahead it was set, until none is left.
 * A few microtask turns would let a check that something did not happen pass just because it had
 * not happened yet; on the fake clock nothing is still pending afterwards.
 */
export async function settle(): Promise<void> {
  if (!vi.isFakeTimers()) throw new Error('settle() runs on the fake clock: call vi.useFakeTimers() first');
  await vi.runAllTimersAsync();
}
