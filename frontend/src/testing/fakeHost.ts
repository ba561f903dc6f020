// A scriptable command host for tests: every call is recorded and answered by a handler, or
// held open until the test settles it, so orderings and races can be staged exactly.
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

/** Lets queued promise callbacks run. */
export async function settle(rounds = 10): Promise<void> {
  for (let i = 0; i < rounds; i += 1) await Promise.resolve();
}
