import { useState } from 'react';
import type { PasswordRequest } from '../shell/session';
import { translate as t } from '../i18n/i18n';
import { display } from '../i18n';
import { EMPTY_PASSWORD } from '../management/passwordForm';

/** Asks for the password of a locked archive; the typed text is dropped once answered. */
export function PasswordDialog({ request }: { request: PasswordRequest }) {
  const [password, setPassword] = useState('');
  const [shown, setShown] = useState(false);
  const [empty, setEmpty] = useState(false);
  const error = empty ? EMPTY_PASSWORD : request.error;
  return (
    <div className="overlay" role="dialog" aria-modal="true" aria-labelledby="unlock-title">
      <form
        className="overlay-card"
        onKeyDown={(event) => {
          if (event.key !== 'Escape' || event.nativeEvent.isComposing) return;
          event.preventDefault();
          setPassword('');
          request.answer(null);
        }}
        onSubmit={(event) => {
          event.preventDefault();
          if (password === '') {
            setEmpty(true);
            return;
          }
          const typed = password;
          setPassword('');
          request.answer(typed);
        }}
      >
        <h2 id="unlock-title">{t('Sblocca archivio')}</h2>
        {request.prompt !== null && <p>{t(request.prompt)}</p>}
        {error !== null && (
          <p className="inline-error" role="alert">
            {display(error)}
          </p>
        )}
        <label className="field">
          <span>{t('Archivio password')}</span>
          {/* Never offered to a password manager, never spell-checked. */}
          <input
            type={shown ? 'text' : 'password'}
            autoComplete="off"
            spellCheck={false}
            autoCapitalize="off"
            autoCorrect="off"
            autoFocus
            value={password}
            onChange={(event) => {
              setPassword(event.target.value);
              setEmpty(false);
            }}
          />
        </label>
        <label className="check">
          <input type="checkbox" checked={shown} onChange={(event) => setShown(event.target.checked)} />
          {t('Mostra password')}
        </label>
        <div className="actions">
          <button type="submit">{t('Sblocca')}</button>
          <button
            type="button"
            className="secondary"
            onClick={() => {
              setPassword('');
              request.answer(null);
            }}
          >
            {t('Annulla')}
          </button>
        </div>
      </form>
    </div>
  );
}
