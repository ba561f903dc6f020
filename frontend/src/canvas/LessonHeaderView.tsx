// The lesson title above the canvas, with the rename form while editing.
import { useState } from 'react';
import { translate as t } from '../i18n/i18n';
import { display } from '../i18n';
import { useLanguage } from '../ui/hooks';
import { LessonExportMenu } from '../export/LessonExportMenu';

import { TITLE_LIMIT } from './title';
import { BAD_TITLE } from '../tree/operations';

interface Props {
  title: string;
  /** Where the lesson lives: its folders from the top, or the notebook's name at the root. */
  path: string;
  editing: boolean;
  /** Runs the rename; rejects with the message to show beside the form. */
  rename(title: string): Promise<void>;
}

export function LessonHeaderView({ title, path, editing, rename }: Props) {
  useLanguage();
  const [draft, setDraft] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [pending, setPending] = useState(false);
  const place = (
    <p className="lesson-path" title={path}>
      {path}
    </p>
  );

  if (draft === null || !editing) {
    return (
      <header className="lesson-header">
        {place}
        <h1 className="lesson-heading" title={title}>
          {title}
        </h1>
        {editing && (
          <button
            type="button"
            className="icon-button"
            aria-label={t('Rinomina lezione')}
            title={t('Rinomina lezione')}
            onClick={() => {
              setDraft(title);
              setError(null);
            }}
          >
            ✎
          </button>
        )}
        <LessonExportMenu />
      </header>
    );
  }

  const cancel = () => {
    setDraft(null);
    setError(null);
  };
  const value = draft.trim();
  return (
    <header className="lesson-header">
      {place}
      <form
        className="rename-form"
        onSubmit={(event) => {
          event.preventDefault();
          if (value === '' || pending) return;
          // A name over the limit is refused in words, never cut to fit.
          if (Array.from(value).length > TITLE_LIMIT) {
            setError(BAD_TITLE);
            return;
          }
          setPending(true);
          rename(value)
            .then(cancel, (failure: unknown) => setError(String(failure)))
            .finally(() => setPending(false));
        }}
        onKeyDown={(event) => {
          if (event.key === 'Escape') {
            event.preventDefault();
            cancel();
          }
        }}
      >
        <input
          className="rename-input"
          aria-label={t('Nome della lezione')}
          value={draft}
          autoFocus
          spellCheck={false}
          onChange={(event) => setDraft(event.target.value)}
        />
        <button type="submit" disabled={value === '' || pending}>
          {t('Conferma nome')}
        </button>
        <button type="button" className="secondary" onClick={cancel}>
          {t('Annulla')}
        </button>
        {error !== null && (
          <span className="inline-error" role="alert">
            {display(error)}
          </span>
        )}
      </form>
    </header>
  );
}
