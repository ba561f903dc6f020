// Results in tests: the value of an operation that must succeed, with its refusal as the failure.
import type { Result } from '../notebook/result';

export function must<T>(result: Result<T>): T {
  if (!result.ok) throw new Error(`refused: ${result.error}`);
  return result.value;
}
