// The one open context menu, drawn above everything: arrow keys, Home and End move between the
// entries, Enter and Space choose, Escape and Tab close; a press outside closes it.
import './menu.css';
import { useEffect, useLayoutEffect, useRef, useState, useSyncExternalStore } from 'react';
import { createPortal } from 'react-dom';
import { choose, closeMenu, menuStore, nextEnabled, placeMenu, type MenuRequest } from './contextMenu';

export function ContextMenuHost() {
  const request = useSyncExternalStore(menuStore.subscribe, menuStore.current);
  // A new request is a new menu: its focus and place start afresh.
  // On the page's body, above whatever stacking the part that opened it sits in.
  return request === null ? null : createPortal(<OpenMenu key={entriesKey(request)} request={request} />, document.body);
}

let opened = 0;
const keys = new WeakMap<MenuRequest, number>();
function entriesKey(request: MenuRequest): number {
  let key = keys.get(request);
  if (key === undefined) {
    opened += 1;
    key = opened;
    keys.set(request, key);
  }
  return key;
}

function OpenMenu({ request }: { request: MenuRequest }) {
  const ref = useRef<HTMLDivElement>(null);
  const [active, setActive] = useState(() => nextEnabled(request.entries, -1, 1));
  const [place, setPlace] = useState({ x: request.x, y: request.y });

  useLayoutEffect(() => {
    const element = ref.current;
    if (!element) return;
    setPlace(placeMenu(request, { width: element.offsetWidth, height: element.offsetHeight }, { width: window.innerWidth, height: window.innerHeight }));
  }, [request]);

  useEffect(() => {
    const items = ref.current?.querySelectorAll<HTMLElement>('[role="menuitem"]');
    if (active >= 0) items?.[active]?.focus({ preventScroll: true });
    else ref.current?.focus({ preventScroll: true });
  }, [active]);

  // Closing by a press elsewhere, a resize, a scroll of the page or leaving the window.
  useEffect(() => {
    const outside = (event: Event) => {
      if (ref.current && event.target instanceof Node && ref.current.contains(event.target)) return;
      closeMenu();
    };
    const close = () => closeMenu();
    window.addEventListener('pointerdown', outside, true);
    window.addEventListener('resize', close);
    window.addEventListener('blur', close);
    return () => {
      window.removeEventListener('pointerdown', outside, true);
      window.removeEventListener('resize', close);
      window.removeEventListener('blur', close);
    };
  }, []);

  // The focus goes back where it was, unless the chosen entry moved it on purpose.
  useEffect(() => {
    const element = ref.current;
    return () => {
      const back = request.returnFocus;
      const focus = document.activeElement;
      const lost = focus === null || focus === document.body || (element !== null && element.contains(focus));
      if (back && back.isConnected && lost) back.focus({ preventScroll: true });
    };
  }, [request]);

  const onKeyDown = (event: React.KeyboardEvent) => {
    const entries = request.entries;
    switch (event.key) {
      case 'ArrowDown':
        setActive((index) => nextEnabled(entries, index, 1));
        break;
      case 'ArrowUp':
        setActive((index) => nextEnabled(entries, index < 0 ? 0 : index, -1));
        break;
      case 'Home':
        setActive(nextEnabled(entries, -1, 1));
        break;
      case 'End':
        setActive(nextEnabled(entries, 0, -1));
        break;
      case 'Escape':
      case 'Tab':
        closeMenu();
        break;
      case 'Enter':
      case ' ':
        if (active >= 0) choose(entries[active]!);
        break;
      default:
        return;
    }
    event.preventDefault();
    event.stopPropagation();
  };

  return (
    <div
      ref={ref}
      className="context-menu"
      role="menu"
      aria-label={request.label}
      tabIndex={-1}
      style={{ left: place.x, top: place.y }}
      onKeyDown={onKeyDown}
      onContextMenu={(event) => event.preventDefault()}
    >
      {request.entries.map((entry, index) => (
        <div key={entry.id} className="context-menu-group">
          {entry.separatorBefore && <div className="context-menu-separator" role="separator" />}
          <button
            type="button"
            role="menuitem"
            data-menu-entry={entry.id}
            className={`context-menu-item${entry.danger ? ' danger' : ''}`}
            tabIndex={index === active ? 0 : -1}
            aria-disabled={entry.disabled || undefined}
            disabled={entry.disabled}
            onPointerEnter={() => !entry.disabled && setActive(index)}
            onClick={() => choose(entry)}
          >
            {entry.shortcut === undefined ? (
              entry.label
            ) : (
              <>
                <span className="context-menu-label">{entry.label}</span>
                {/* For the eye: the name stays the entry's own, the sheet (F1) lists every key. */}
                <span className="context-menu-shortcut" aria-hidden="true">
                  {entry.shortcut}
                </span>
              </>
            )}
          </button>
        </div>
      ))}
    </div>
  );
}
