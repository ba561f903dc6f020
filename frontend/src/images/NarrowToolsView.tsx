// Canvas tools in a row, or — in windows at most 760 px wide — behind a "⋯" button whose menu
// opens with ArrowDown or Tab, gives the focus back on Shift+Tab from its first command, and
// closes on Escape, on any press outside, and when the window crosses the width limit.
import { useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { translate as t } from '../i18n/i18n';
import { useLanguage } from '../ui/hooks';
import { NARROW_QUERY, buttonKey, firstEnabled, menuKey } from './narrow';

function useNarrow(): boolean {
  // Asked once: the tools re-render with the canvas, on every pointer move of a pan.
  const query = useMemo(
    () => (typeof window !== 'undefined' && typeof window.matchMedia === 'function' ? window.matchMedia(NARROW_QUERY) : null),
    [],
  );
  const [narrow, setNarrow] = useState(() => query?.matches ?? false);
  useEffect(() => {
    if (!query) return undefined;
    const changed = () => setNarrow(query.matches);
    changed();
    query.addEventListener('change', changed);
    return () => query.removeEventListener('change', changed);
  }, [query]);
  return narrow;
}

/** `children` draws the tools; `inMenu` is true when they stand in the "⋯" menu. */
export function NarrowToolsView({ children }: { children: (inMenu: boolean) => ReactNode }) {
  useLanguage();
  const narrow = useNarrow();
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  const menu = useRef<HTMLDivElement>(null);
  const focusFirst = useRef(false);

  const commands = () => [...(menu.current?.querySelectorAll<HTMLButtonElement | HTMLInputElement>('button, input:not([type="file"])') ?? [])];

  // Crossing the width limit closes the menu and takes the focus out of it.
  const wasNarrow = useRef(narrow);
  useEffect(() => {
    if (wasNarrow.current === narrow) return;
    wasNarrow.current = narrow;
    const active = document.activeElement;
    const inside = active instanceof HTMLElement && root.current?.contains(active) && active !== button.current;
    setOpen(false);
    if (inside) {
      (active as HTMLElement).blur();
      (root.current?.closest<HTMLElement>('.canvas') ?? document.body).focus({ preventScroll: true });
    }
  }, [narrow]);

  useEffect(() => {
    if (!open) return undefined;
    if (focusFirst.current) {
      focusFirst.current = false;
      firstEnabled(commands())?.focus();
    }
    const outside = (event: PointerEvent) => {
      if (!root.current?.contains(event.target as Node)) setOpen(false);
    };
    document.addEventListener('pointerdown', outside, true);
    return () => document.removeEventListener('pointerdown', outside, true);
  }, [open]);

  if (!narrow) return <div className="canvas-tools-row">{children(false)}</div>;

  return (
    <div ref={root} className="canvas-tools-narrow">
      <button
        ref={button}
        type="button"
        className="icon-button more-tools"
        aria-label={t('Altri strumenti del canvas')}
        title={t('Altri strumenti del canvas')}
        aria-haspopup="true"
        aria-expanded={open}
        onClick={() => setOpen((value) => !value)}
        onKeyDown={(event) => {
          if (buttonKey(event.key, event.shiftKey) !== 'open-first') return;
          event.preventDefault();
          focusFirst.current = true;
          if (open) {
            focusFirst.current = false;
            firstEnabled(commands())?.focus();
          } else setOpen(true);
        }}
      >
        ⋯
      </button>
      {open && (
        <div
          ref={menu}
          className="canvas-tools-menu"
          role="group"
          aria-label={t('Altri strumenti del canvas')}
          onKeyDown={(event) => {
            const first = firstEnabled(commands());
            if (menuKey(event.key, event.shiftKey, event.target === first) !== 'close-to-button') return;
            event.preventDefault();
            event.stopPropagation();
            setOpen(false);
            button.current?.focus();
          }}
        >
          {children(true)}
        </div>
      )}
    </div>
  );
}
