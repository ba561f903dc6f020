// Expected refusals as values: a pure operation returns what it made or the message to show, and
// leaves its input untouched either way. Faults in the program itself still throw.

export type Result<T> = { readonly ok: true; readonly value: T } | { readonly ok: false; readonly error: string };

export function ok<T>(value: T): Result<T> {
  return { ok: true, value };
}

export function refused<T = never>(error: string): Result<T> {
  return { ok: false, error };
}

/**
 * The value of a result, or its refusal raised as the message to show: for the session's change
 * callbacks, whose refusals travel as thrown messages to the status line.
 */
export function orThrow<T>(result: Result<T>): T {
  if (result.ok) return result.value;
  throw result.error;
}

/** The next step on a value, or the refusal that came first. */
export function andThen<T, U>(result: Result<T>, next: (value: T) => Result<U>): Result<U> {
  return result.ok ? next(result.value) : result;
}
