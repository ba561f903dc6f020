import type { ExitState } from '../shell/exit';
import type { NotebookSession } from '../shell/session';
import { translate as t } from '../i18n/i18n';
import { display } from '../i18n';

export function ExitOverlay({ state, session }: { state: ExitState; session: NotebookSession }) {
  if (state.phase === 'idle') return null;
  const failed = state.phase === 'error';
  return (
    <div className="overlay" role="alertdialog" aria-modal="true" aria-labelledby="exit-title">
      <div className="overlay-card">
        <h2 id="exit-title">{t(failed ? 'Chiusura sospesa' : 'Salvataggio prima della chiusura')}</h2>
        {failed ? (
          <>
            <p className="inline-error">{display(state.error ?? '')}</p>
            <p>{t('L’app rimane aperta. Le modifiche sono conservate in memoria.')}</p>
            <div className="actions">
              {/* The keyboard lands on the way forward, not on the editor beneath. */}
              <button type="button" autoFocus onClick={() => void session.exit.retry()}>
                {t('Riprova salvataggio')}
              </button>
              <button type="button" className="secondary" onClick={() => void session.exit.cancel()}>
                {t('Annulla chiusura')}
              </button>
            </div>
          </>
        ) : (
          <p>{t('Salvataggio in corso. Attendi il completamento.')}</p>
        )}
      </div>
    </div>
  );
}
