// The notice above the editor for lessons the document rules refuse: which lesson and why, and
// the way back to its last saved state; after that, the way to undo it.
import type { NotebookSession, SessionSnapshot } from '../shell/session';
import { translate as t } from '../i18n/i18n';
import { display } from '../i18n';
import { REVERT_LESSON } from './ExitOverlay';
import { REVERTED } from '../shell/session';

export const LESSON_NOT_SAVED = 'La lezione «{{v0}}» non viene salvata: {{v1}}';

export function RefusedLessonsView({ session, state }: { session: NotebookSession; state: SessionSnapshot }) {
  if (state.refused.length === 0 && state.reverted === null) return null;
  return (
    <div className="refused-lessons">
      {state.refused.map((lesson) => (
        <div key={lesson.id} className="notice" role="alert" data-refused-lesson={lesson.id}>
          <span>{t(LESSON_NOT_SAVED, { v0: lesson.title, v1: display(lesson.message) })}</span>
          <button type="button" className="secondary" onClick={() => void session.revertLesson(lesson.id).then(() => session.flush())}>
            {t(REVERT_LESSON)}
          </button>
        </div>
      ))}
      {state.reverted !== null && (
        <div className="notice calm" role="status" data-reverted-lesson={state.reverted.id}>
          <span>{t(REVERTED, { v0: state.reverted.title })}</span>
          <button type="button" className="secondary" onClick={() => session.undoRevert()}>
            {t('Annulla')}
          </button>
          <button type="button" className="secondary" onClick={() => session.dismissRevert()}>
            {t('Chiudi')}
          </button>
        </div>
      )}
    </div>
  );
}
