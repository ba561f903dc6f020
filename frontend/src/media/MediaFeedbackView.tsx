// The canvas's line about image work: how many jobs run, each failed job with its message and
// the two ways out (retry, or give the failed jobs up), each image refused for what it is with
// its message until closed, and the last refusal of an image action.
//
//   <MediaFeedbackView jobs={mediaJobsOf(session)} message={text | null} onClose={() => ...} />
import { useSyncExternalStore } from 'react';
import { translate as t } from '../i18n/i18n';
import { display } from '../i18n';
import { useLanguage } from '../ui/hooks';
import type { MediaJobs } from './mediaJobs';

export const PROCESSING = 'Elaborazione immagini ({{v0}})…';
export const RETRY = 'Riprova importazione';
export const CANCEL = 'Annulla importazione';

interface Props {
  jobs: MediaJobs;
  message?: string | null;
  onClose?(): void;
}

export function MediaFeedbackView({ jobs, message = null, onClose }: Props) {
  useLanguage();
  const state = useSyncExternalStore(
    (listener) => jobs.subscribe(listener),
    () => jobs.snapshot(),
  );
  if (state.running === 0 && state.failures.length === 0 && state.refusals.length === 0 && message === null) return null;
  return (
    <div className="media-feedback" data-media-feedback="">
      {state.running > 0 && <span role="status">{t(PROCESSING, { v0: state.running })}</span>}
      {state.failures.map((failure) => (
        <span key={failure.id} className="media-error" role="alert">
          {display(failure.error)}
        </span>
      ))}
      {state.refusals.map((refusal) => (
        <span key={`refusal-${refusal.id}`} className="media-refusal">
          <span className="media-error" role="alert">
            {display(refusal.error)}
          </span>
          <button type="button" className="secondary" onClick={() => jobs.dismiss(refusal.id)}>
            {t('Chiudi')}
          </button>
        </span>
      ))}
      {state.failures.length > 0 && (
        <>
          <button type="button" onClick={() => void jobs.retry()}>
            {t(RETRY)}
          </button>
          <button type="button" className="secondary" onClick={() => jobs.cancelFailed()}>
            {t(CANCEL)}
          </button>
        </>
      )}
      {message !== null && (
        <>
          <span className="media-error" role="alert">
            {display(message)}
          </span>
          {onClose && (
            <button type="button" className="secondary" onClick={onClose}>
              {t('Chiudi')}
            </button>
          )}
        </>
      )}
    </div>
  );
}
