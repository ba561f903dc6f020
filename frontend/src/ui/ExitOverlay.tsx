// The close overlay: while the editor saves before the window closes, and when that cannot
// finish. It names whatever is left (lessons the document rules refuse, image imports that
// failed or still run), offers the way out for each, and as a last resort leaves anyway behind a
// confirmation that lists what will be lost.
import { useEffect, useState, useSyncExternalStore } from 'react';
import type { ExitState } from '../shell/exit';
import { UNSAVED_AT_EXIT } from '../shell/exit';
import type { NotebookSession } from '../shell/session';
import type { RefusedLesson } from '../repository/repository';
import { mediaJobsOf } from '../media/mediaJobs';
import { CANCEL as CANCEL_IMPORT, PROCESSING } from '../media/MediaFeedbackView';
import { translate as t } from '../i18n/i18n';
import { display } from '../i18n';

export const REVERT_LESSON = 'Ripristina l’ultimo salvataggio';
export const LEAVE_ANYWAY = 'Esci senza salvare…';
export const LEAVE_CONFIRM_TITLE = 'Uscire senza salvare?';
export const LEAVE_CONFIRM_LOST = 'Queste modifiche andranno perse; tutto ciò che è già salvato resta nell’archivio:';
export const LEAVE_CONFIRM = 'Esci e perdi queste modifiche';
export const LOST_LESSON = 'le modifiche a «{{v0}}» dopo l’ultimo salvataggio';
export const LOST_IMAGES = 'le immagini non importate ({{v0}})';
export const LOST_UNSAVED = 'le modifiche non ancora salvate dopo l’ultimo salvataggio riuscito';
export const BACK = 'Torna indietro';

interface Props {
  state: ExitState;
  session: NotebookSession;
  refused: readonly RefusedLesson[];
}

export function ExitOverlay({ state, session, refused }: Props) {
  const jobs = mediaJobsOf(session);
  const media = useSyncExternalStore(
    (listener) => jobs.subscribe(listener),
    () => jobs.snapshot(),
  );
  const [confirming, setConfirming] = useState(false);
  const failed = state.phase === 'error';
  useEffect(() => {
    if (!failed) setConfirming(false);
  }, [failed]);
  if (state.phase === 'idle') return null;

  const lost: string[] = [
    ...refused.map((lesson) => t(LOST_LESSON, { v0: lesson.title })),
    ...(media.failures.length > 0 ? [t(LOST_IMAGES, { v0: media.failures.length })] : []),
    ...(session.queue.snapshotsSaved ? [] : [t(LOST_UNSAVED)]),
  ];
  if (lost.length === 0) lost.push(t(LOST_UNSAVED));

  return (
    <div className="overlay" role="alertdialog" aria-modal="true" aria-labelledby="exit-title">
      <div className="overlay-card exit-card">
        {confirming ? (
          <>
            <h2 id="exit-title">{t(LEAVE_CONFIRM_TITLE)}</h2>
            <p>{t(LEAVE_CONFIRM_LOST)}</p>
            <ul className="exit-list" data-exit-lost="">
              {lost.map((item) => (
                <li key={item}>{item}</li>
              ))}
            </ul>
            <div className="actions">
              {/* The safe answer has the focus: Enter never throws work away. */}
              <button type="button" autoFocus onClick={() => setConfirming(false)}>
                {t(BACK)}
              </button>
              <button type="button" className="danger" onClick={() => void session.exit.leave()}>
                {t(LEAVE_CONFIRM)}
              </button>
            </div>
          </>
        ) : (
          <>
            <h2 id="exit-title">{t(failed ? 'Chiusura sospesa' : 'Salvataggio prima della chiusura')}</h2>
            {failed ? (
              <>
                {state.error !== UNSAVED_AT_EXIT && <p className="inline-error">{display(state.error ?? '')}</p>}
                {refused.length > 0 && (
                  <ul className="exit-list" aria-label={t('Lezioni che non si possono salvare')}>
                    {refused.map((lesson) => (
                      <li key={lesson.id} data-refused-lesson={lesson.id}>
                        <strong>{lesson.title}</strong>
                        <span>{display(lesson.message)}</span>
                        <button
                          type="button"
                          className="secondary"
                          onClick={() => void session.revertLesson(lesson.id).then(() => session.exit.retry())}
                        >
                          {t(REVERT_LESSON)}
                        </button>
                      </li>
                    ))}
                  </ul>
                )}
                {media.failures.length > 0 && (
                  <ul className="exit-list" aria-label={t('Importazioni di immagini non riuscite')}>
                    {media.failures.map((failure) => (
                      <li key={failure.id} data-failed-import="">
                        <span>{display(failure.error)}</span>
                        <button
                          type="button"
                          className="secondary"
                          onClick={() => {
                            jobs.cancel(failure.id);
                            void session.exit.retry();
                          }}
                        >
                          {t(CANCEL_IMPORT)}
                        </button>
                      </li>
                    ))}
                  </ul>
                )}
                {media.running > 0 && <p role="status">{t(PROCESSING, { v0: media.running })}</p>}
                <p>{t('L’app rimane aperta. Le modifiche sono conservate in memoria.')}</p>
                <div className="actions">
                  {/* The keyboard lands on the way forward, not on the editor beneath. */}
                  <button type="button" autoFocus onClick={() => void session.exit.retry()}>
                    {t('Riprova salvataggio')}
                  </button>
                  <button type="button" className="secondary" onClick={() => void session.exit.cancel()}>
                    {t('Annulla chiusura')}
                  </button>
                  <button type="button" className="secondary danger-text" onClick={() => setConfirming(true)}>
                    {t(LEAVE_ANYWAY)}
                  </button>
                </div>
              </>
            ) : (
              <>
                <p>{t('Salvataggio in corso. Attendi il completamento.')}</p>
                {media.running > 0 && <p role="status">{t(PROCESSING, { v0: media.running })}</p>}
              </>
            )}
          </>
        )}
      </div>
    </div>
  );
}
