import { useEffect, useRef, useState } from 'react';
import { translate as t } from '../../i18n/i18n';
import { display } from '../../i18n';
import { NEEDS_CURRENT, NEEDS_NEW, type PasswordAsk, type PasswordMode } from '../../management/archiveActions';
import { checkPasswordForm } from '../../management/passwordForm';

const TITLES: Record<PasswordMode, string> = {
  unlock: 'Sblocca archivio',
  encrypt: 'Attiva password',
  'new-encrypted': 'Nuovo archivio con password',
  'change-password': 'Cambia password',
  decrypt: 'Rimuovi password',
};

/** The password dialog of the archive and backup controls; every field is emptied when it closes. */
export function PasswordAskDialog({ ask }: { ask: PasswordAsk }) {
  const { mode } = ask;
  const [current, setCurrent] = useState('');
  const [password, setPassword] = useState('');
  const [confirmation, setConfirmation] = useState('');
  const [consent, setConsent] = useState(false);
  const [shown, setShown] = useState(false);
  const [error, setError] = useState<string | null>(ask.error);
  const first = useRef<HTMLInputElement>(null);
  useEffect(() => first.current?.focus(), []);

  const close = (submit: boolean) => {
    const result = submit
      ? {
          ...(NEEDS_CURRENT.has(mode) ? { currentPassword: current } : {}),
          ...(NEEDS_NEW.has(mode) ? { password, confirmation } : {}),
          consent,
        }
      : null;
    setCurrent('');
    setPassword('');
    setConfirmation('');
    ask.answer(result);
  };

  const kind = shown ? 'text' : 'password';
  const secretProps = { type: kind, autoComplete: 'off', spellCheck: false, autoCorrect: 'off', autoCapitalize: 'off' };
  return (
    <div
      className="overlay management-overlay"
      role="dialog"
      aria-modal="true"
      aria-labelledby="password-ask-title"
      onKeyDown={(event) => {
        if (event.key === 'Escape') {
          event.preventDefault();
          close(false);
        }
      }}
    >
      <form
        className="overlay-card password-ask"
        onSubmit={(event) => {
          event.preventDefault();
          const problem = checkPasswordForm(mode, { current, password, confirmation, consent });
          if (problem !== null) setError(problem);
          else close(true);
        }}
      >
        <h2 id="password-ask-title">{t(ask.title ?? TITLES[mode])}</h2>
        {ask.prompt !== null && <p>{t(ask.prompt)}</p>}
        {error !== null && <p className="inline-error">{display(error)}</p>}
        {NEEDS_CURRENT.has(mode) && (
          <label className="field">
            <span>{t(mode === 'unlock' ? 'Archivio password' : 'Password corrente')}</span>
            <input {...secretProps} ref={first} value={current} onChange={(event) => setCurrent(event.target.value)} />
          </label>
        )}
        {NEEDS_NEW.has(mode) && (
          <>
            <label className="field">
              <span>{t('Nuova password')}</span>
              <input
                {...secretProps}
                ref={NEEDS_CURRENT.has(mode) ? undefined : first}
                value={password}
                onChange={(event) => setPassword(event.target.value)}
              />
            </label>
            <label className="field">
              <span>{t('Conferma nuova password')}</span>
              <input {...secretProps} value={confirmation} onChange={(event) => setConfirmation(event.target.value)} />
            </label>
          </>
        )}
        <label className="check">
          <input type="checkbox" checked={shown} onChange={(event) => setShown(event.target.checked)} />
          {t('Mostra password')}
        </label>
        {mode !== 'unlock' && <Warnings mode={mode} files={ask.files} />}
        {mode !== 'unlock' && (
          <label className="check">
            <input type="checkbox" checked={consent} onChange={(event) => setConsent(event.target.checked)} />
            <span>
              {t('Ho letto gli avvisi')}
              {t(mode === 'encrypt' ? ' e comprendo che le copie precedenti restano in chiaro' : ' e confermo')}
              {t('.')}
            </span>
          </label>
        )}
        <div className="actions">
          <button type="submit">{t(mode === 'unlock' && ask.title === null ? 'Sblocca' : 'Continua')}</button>
          <button type="button" className="secondary" onClick={() => close(false)}>
            {t('Annulla')}
          </button>
        </div>
      </form>
    </div>
  );
}

function Warnings({ mode, files }: { mode: PasswordMode; files: string[] }) {
  return (
    <div className="warnings">
      {NEEDS_NEW.has(mode) && (
        <p>
          {t(
            'Usa una password lunga e unica. Se la dimentichi, i dati possono diventare definitivamente inaccessibili. Non esiste una password di recupero.',
          )}
        </p>
      )}
      {mode === 'encrypt' && (
        <>
          <h3>{t('Archivio di origine conservato')}</h3>
          <p>{t('Si crea un nuovo file cifrato verificato. L’archivio originale resta intatto e leggibile senza password.')}</p>
          {files.length > 0 && (
            <ul className="file-list">
              {files.map((file) => (
                <li key={file}>{file}</li>
              ))}
            </ul>
          )}
          <h3>{t('Le copie precedenti restano come sono')}</h3>
          <p>
            {t(
              'Anche backup, file di migrazione e altre copie preesistenti restano intatti e non sono protetti dalla nuova password.',
            )}
          </p>
          <p>
            {t(
              'Anche i quaderni salvati nel formato precedente e le loro cartelle di immagini restano dove sono, senza password: il programma non li apre e non li elimina, perché potrebbero servire ad altri archivi. Se contengono dati riservati, decidi tu dove conservarli.',
            )}
          </p>
        </>
      )}
      {mode === 'change-password' && (
        <p>
          {t(
            'Si crea un nuovo file verificato. L’originale e i backup precedenti restano cifrati con la vecchia password: conserva quella password per aprirli.',
          )}
        </p>
      )}
      {mode === 'decrypt' && (
        <p>{t('Si crea un nuovo file verificato leggibile senza password, con backup e copie in chiaro. La versione cifrata viene conservata.')}</p>
      )}
    </div>
  );
}
