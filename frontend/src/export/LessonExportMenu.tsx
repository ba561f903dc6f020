// The lesson header's menu of ways out: print, PDF and PNG. Each item raises the same event as the
// File menu's item, so both reach the one print flow.
import { useEffect, useRef, useState } from 'react';
import { translate as t } from '../i18n/i18n';
import { emit } from '../bridge/native';

export const LESSON_EXPORT_ITEMS = [
  { event: 'velmora-print', label: 'Stampa…', shortcut: 'Ctrl+P' },
  { event: 'velmora-export-pdf', label: 'Esporta lezione in PDF…', shortcut: '' },
  { event: 'velmora-export-png', label: 'Esporta lezione in PNG…', shortcut: '' },
] as const;

export function LessonExportMenu() {
  const [open, setOpen] = useState(false);
  const menu = useRef<HTMLDivElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    if (!open) return undefined;
    menu.current?.querySelector<HTMLElement>('[role=menuitem]')?.focus();
    const away = (event: PointerEvent) => {
      if (!menu.current?.contains(event.target as Node) && event.target !== button.current) setOpen(false);
    };
    document.addEventListener('pointerdown', away);
    return () => document.removeEventListener('pointerdown', away);
  }, [open]);
  const close = () => {
    setOpen(false);
    button.current?.focus();
  };
  return (
    <div className="lesson-export">
      <button
        ref={button}
        type="button"
        className="icon-button"
        aria-haspopup="menu"
        aria-expanded={open}
        aria-label={t('Stampa ed esporta lezione')}
        title={t('Stampa ed esporta lezione')}
        onClick={() => setOpen(!open)}
      >
        ⋯
      </button>
      {open && (
        <div
          ref={menu}
          className="lesson-export-menu"
          role="menu"
          onKeyDown={(event) => {
            const items = [...(menu.current?.querySelectorAll<HTMLElement>('[role=menuitem]') ?? [])];
            const index = items.indexOf(document.activeElement as HTMLElement);
            if (event.key === 'Escape') {
              event.preventDefault();
              close();
            } else if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
              event.preventDefault();
              const step = event.key === 'ArrowDown' ? 1 : items.length - 1;
              items[(index + step) % items.length]?.focus();
            } else if (event.key === 'Tab') {
              setOpen(false);
            }
          }}
        >
          {LESSON_EXPORT_ITEMS.map((item) => (
            <button
              key={item.event}
              type="button"
              role="menuitem"
              onClick={() => {
                setOpen(false);
                emit(item.event, null);
              }}
            >
              <span>{t(item.label)}</span>
              {item.shortcut !== '' && <kbd>{item.shortcut}</kbd>}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}
