// The bubble count with its panel "Bollicine conservate": every bubble, anchored or not, with a
// way to open it and to confirm recovered ones.
import { useState } from 'react';
import type { Lesson } from '../notebook/types';
import { translate as t } from '../i18n/i18n';
import { summarizeBubbles } from './anchoring';

interface Props {
  lesson: Lesson;
  counts: Map<string, number>;
  open(bubbleId: string): void;
  verify(bubbleId: string): void;
}

export function RecoveryPanelView({ lesson, counts, open, verify }: Props) {
  const [shown, setShown] = useState(false);
  const summary = summarizeBubbles(lesson, counts);
  const label =
    `${t('bubbles', { count: summary.total })} · ${t('unanchored', { count: summary.unanchored })}` +
    (summary.recovered > 0 ? t(' · Recuperate {{v0}}', { v0: summary.recovered }) : '');
  return (
    <div className="recovery-corner">
      <button
        type="button"
        className="secondary bubble-summary"
        aria-expanded={shown}
        onClick={() => setShown((value) => !value)}
      >
        {label}
      </button>
      {shown && (
        <section className="recovery-panel" aria-label={t('Bollicine conservate')}>
          <h2>{t('Bollicine conservate')}</h2>
          <p className="panel-note">{t('Eliminare un punto conserva il contenuto. Annulla nell’editor per ripristinare il punto.')}</p>
          <ul>
            {Object.values(lesson.bubbles).map((bubble) => {
              const links = counts.get(bubble.id) ?? 0;
              return (
                <li key={bubble.id}>
                  <div className="recovery-text">
                    <strong>{bubble.title}</strong>
                    <span>
                      {links > 0 ? t('links', { count: links }) : t('Senza ancoraggio · contenuto conservato')}
                      {bubble.recovered ? t(' · riferimento recuperato') : ''}
                    </span>
                  </div>
                  <button type="button" className="secondary" onClick={() => open(bubble.id)}>
                    {t('Apri')}
                  </button>
                  {bubble.recovered && (
                    <button type="button" className="secondary" onClick={() => verify(bubble.id)}>
                      {t('Verificato')}
                    </button>
                  )}
                </li>
              );
            })}
          </ul>
        </section>
      )}
    </div>
  );
}
