// The checks of the password dialog before it may close with a result.
import { NEEDS_CURRENT, NEEDS_NEW, type PasswordMode } from './archiveActions';

export const EMPTY_PASSWORD = 'Inserisci una password non vuota.';
export const PASSWORDS_DIFFER = 'Le password non coincidono.';
export const CONSENT_MISSING = 'Conferma di aver letto gli avvisi.';

export interface PasswordForm {
  current: string;
  password: string;
  confirmation: string;
  consent: boolean;
}

/** The first problem of the form, or null when it may be submitted. */
export function checkPasswordForm(mode: PasswordMode, form: PasswordForm): string | null {
  if (NEEDS_CURRENT.has(mode) && form.current === '') return EMPTY_PASSWORD;
  if (NEEDS_NEW.has(mode)) {
    if (form.password === '') return EMPTY_PASSWORD;
    if (form.password !== form.confirmation) return PASSWORDS_DIFFER;
  }
  if (mode !== 'unlock' && !form.consent) return CONSENT_MISSING;
  return null;
}
