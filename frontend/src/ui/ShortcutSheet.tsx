// The keyboard shortcut sheet (F1, Ctrl+/): what the application's keys do, grouped, in the
// shared modal. Escape or the close button closes it and the focus goes back where it was.
import { useState } from 'react';
import { translate as t } from '../i18n/i18n';
import { useLanguage } from './hooks';
import { Modal } from './sidebar/Modal';
import { SHORTCUT_GROUPS, comboText } from '../shell/shortcuts';
import './shortcuts.css';

export function ShortcutSheet({ onClose }: { onClose(): void }) {
  useLanguage();
  // Read while the sheet first renders, before the modal takes the focus.
  const [returnTo] = useState(() => (document.activeElement instanceof HTMLElement ? document.activeElement : null));
  const close = () => {
    onClose();
    if (returnTo?.isConnected) returnTo.focus({ preventScroll: true });
  };
  const title = t('Scorciatoie da tastiera');
  return (
    <Modal label={title} onClose={close} initial=".shortcut-sheet-close" className="shortcut-sheet">
      <h3>{title}</h3>
      {/* Scrolls in a small window; focusable so the keyboard scrolls it too. */}
      <div className="shortcut-groups" tabIndex={0} role="group" aria-label={title}>
        {SHORTCUT_GROUPS.map((group) => (
          <section key={group.title} className="shortcut-group">
            <h4>{t(group.title)}</h4>
            {group.note !== undefined && <p className="shortcut-note">{t(group.note)}</p>}
            <dl>
              {group.lines.map((line) => (
                <div key={line.label} className="shortcut-line">
                  <dt>{t(line.label)}</dt>
                  <dd>
                    {line.keys.map((combo) => {
                      const text = comboText(combo, t);
                      return <kbd key={text}>{text}</kbd>;
                    })}
                  </dd>
                </div>
              ))}
            </dl>
          </section>
        ))}
      </div>
      <div className="actions">
        <button type="button" className="secondary shortcut-sheet-close" onClick={close}>
          {t('Chiudi')}
        </button>
      </div>
    </Modal>
  );
}
