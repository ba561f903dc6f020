import { useSyncExternalStore } from 'react';
import { languageState } from '../i18n/i18n';
import type { NotebookSession, SessionSnapshot } from '../shell/session';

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
