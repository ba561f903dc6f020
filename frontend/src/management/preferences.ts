// Interface preferences kept in the page's storage. Reading never fails; a failed write is reported
// only because the user chose the value and would otherwise believe it was kept.
import type { KeyValueStorage } from '../i18n/i18n';
import { PREFERENCE_NOT_SAVED } from '../i18n/i18n';

export const REOPEN_KEY = 'velmora-notes.reopen-last-archive';
export const MANAGEMENT_KEY = 'velmora-notes.ui.management.v1';

function read(storage: KeyValueStorage | undefined, key: string): string | null {
  try {
    return storage?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

/** Writes a chosen value; answers the text to show when the device refused it, else null. */
function write(storage: KeyValueStorage | undefined, key: string, value: string): string | null {
  try {
    if (!storage) return PREFERENCE_NOT_SAVED;
    storage.setItem(key, value);
    return null;
  } catch {
    return PREFERENCE_NOT_SAVED;
  }
}

export function reopenLastArchive(storage: KeyValueStorage | undefined): boolean {
  return read(storage, REOPEN_KEY) === 'true';
}

export function setReopenLastArchive(storage: KeyValueStorage | undefined, value: boolean): string | null {
  return write(storage, REOPEN_KEY, value ? 'true' : 'false');
}

export function managementOpen(storage: KeyValueStorage | undefined): boolean {
  return read(storage, MANAGEMENT_KEY) === 'open';
}

export function setManagementOpen(storage: KeyValueStorage | undefined, open: boolean): string | null {
  return write(storage, MANAGEMENT_KEY, open ? 'open' : 'closed');
}
