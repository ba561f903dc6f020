import { useSyncExternalStore } from 'react';
import { languageState } from '../i18n/i18n';
import type { NotebookSession, SessionSnapshot } from '../shell/session';
import type { StateStore } from '../shell/stateStore';

/** Re-renders the caller whenever the interface language or preference changes. */
export function useLanguage(): number {
  return useSyncExternalStore(
    (listener) => languageState.subscribe(listener),
    () => languageState.snapshot,
  );
}

export function useSession(session: NotebookSession): SessionSnapshot {
  return useSyncExternalStore(
    (listener) => session.subscribe(listener),
    () => session.snapshot(),
  );
}

/** Re-renders the caller whenever `store` replaces its state. */
export function useStore<S>(store: StateStore<S>): S {
  return useSyncExternalStore(
    (listener) => store.subscribe(listener),
    () => store.snapshot(),
  );
}
