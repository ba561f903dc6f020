import type { KeyValueStorage } from '../i18n/i18n';

/** The page's local storage, or nothing when the browser refuses access to it. */
export function pageStorage(): KeyValueStorage | undefined {
  try {
    const storage = window.localStorage;
    return storage ?? undefined;
  } catch {
    return undefined;
  }
}
