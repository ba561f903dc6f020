// The search field above the tree and its results: searches what is saved (pending changes are
// saved first), pages by 20, runs again when the notebook changes, and opens a result as one
// exclusive operation that selects its lesson and reveals the block or bubble.
import { useCallback, useEffect, useRef, useState } from 'react';
import type { NotebookSession } from '../../shell/session';
import { translate as t } from '../../i18n/i18n';
import { display } from '../../i18n';
import { messageOf } from '../../i18n/display';
import { useLanguage } from '../hooks';
import { MAX_OFFSET, PAGE_SIZE, queryWords, type Hit, type Page } from '../../tree/search';
import { openHit, reveal, revealFor } from '../../tree/reveal';
import { highlightWords } from '../../richtext/highlight';
import { treeEnv } from './treeEnv';
import { dismisses, MODAL_SELECTOR, type PageEvent } from './searchDismiss';

export const SEARCH_DELAY_MS = 200;
const WAIT_FOR_OPERATION = 'Attendi l’operazione in corso.';
const KIND_LABELS: Record<Hit['kind'], string> = {
  folder: 'Cartella',
  lesson: 'Titolo lezione',
  text: 'Testo',
  bubble: 'Bollicina',
};

interface Props {
  session: NotebookSession;
  searchRevision: number;
}

type Outcome = { state: 'idle' } | { state: 'running'; page: Page | null } | { state: 'failed'; error: string } | { state: 'done'; page: Page };

export function SearchPanel({ session, searchRevision }: Props) {
  useLanguage();
  const [query, setQuery] = useState('');
  const [open, setOpen] = useState(false);
  const [offset, setOffset] = useState(0);
  const [outcome, setOutcome] = useState<Outcome>({ state: 'idle' });
  const [active, setActive] = useState(0);
  const [openError, setOpenError] = useState<string | null>(null);
  const [rerun, setRerun] = useState(0);
  // The words of an opened hit are marked in the lesson.
  const [marked, setMarked] = useState(false);
  const field = useRef<HTMLInputElement>(null);
  const panel = useRef<HTMLElement>(null);
  const latest = useRef(0);

  // Cmd/Ctrl+F: to the search field, wherever the focus is, unless a dialog or a text field holds it.
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (!(event.metaKey || event.ctrlKey) || event.shiftKey || event.altKey || event.isComposing) return;
      if (event.key.toLowerCase() !== 'f') return;
      const focus = document.activeElement as HTMLElement | null;
      if (focus?.closest('[role="dialog"], [role="alertdialog"]') || document.querySelector('[aria-modal="true"]')) return;
      const inText =
        focus &&
        focus !== field.current &&
        (focus.isContentEditable || ['INPUT', 'TEXTAREA', 'SELECT'].includes(focus.tagName)) &&
        !focus.classList.contains('clipboard-sink');
      if (inText) return;
      event.preventDefault();
      setOpen(true);
      field.current?.focus();
      field.current?.select();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  // Each change of the query, the page or the saved notebook runs the search again, once typing pauses.
  useEffect(() => {
    if (!open || query.trim() === '') {
      latest.current += 1;
      setOutcome({ state: 'idle' });
      return;
    }
    const ticket = ++latest.current;
    const timer = setTimeout(() => {
      // The last page stays in view until the new one arrives, so the list does not flicker.
      setOutcome((previous) => ({ state: 'running', page: 'page' in previous ? previous.page : null }));
      void (async () => {
        try {
          await session.flush();
          const page = await session.repository.search(query, offset, PAGE_SIZE);
          if (ticket !== latest.current) return;
          setOutcome({ state: 'done', page });
          setActive((current) => Math.min(current, Math.max(0, page.items.length - 1)));
        } catch (error) {
          if (ticket === latest.current) setOutcome({ state: 'failed', error: messageOf(error) });
        }
      })();
    }, SEARCH_DELAY_MS);
    return () => clearTimeout(timer);
  }, [session, open, query, offset, searchRevision, rerun]);

  // Leaves the words of an opened hit marked: the user reads them in the lesson.
  const dismiss = useCallback(() => {
    setOpen(false);
    setOpenError(null);
  }, []);

  const forget = useCallback(() => {
    dismiss();
    setMarked(false);
    reveal.set(null);
    highlightWords.set([]);
  }, [dismiss]);

  const close = () => {
    forget();
    document.querySelector<HTMLElement>('[aria-label="' + t('Canvas della lezione') + '"]')?.focus();
  };

  // Open results give way to a press anywhere else; Escape, wherever the focus is, also clears the
  // marks of an opened hit. Capture: the canvas and the tree stop some of their own events.
  useEffect(() => {
    if (!open && !marked) return undefined;
    const onEvent = (event: Event) => {
      const inSearch = (target: unknown) => target instanceof Node && panel.current?.contains(target) === true;
      if (!dismisses(event as PageEvent, inSearch, document.querySelector(MODAL_SELECTOR) !== null)) return;
      if (event.type === 'keydown') forget();
      else dismiss();
    };
    window.addEventListener('pointerdown', onEvent, true);
    window.addEventListener('keydown', onEvent, true);
    return () => {
      window.removeEventListener('pointerdown', onEvent, true);
      window.removeEventListener('keydown', onEvent, true);
    };
  }, [open, marked, dismiss, forget]);

  const openResult = async (hit: Hit) => {
    setOpenError(null);
    if (session.snapshot().busy) {
      setOpenError(WAIT_FOR_OPERATION);
      return;
    }
    let words: string[];
    try {
      words = queryWords(query);
    } catch (error) {
      setOpenError(messageOf(error));
      return;
    }
    try {
      const next = await session.run((w) => openHit(w, hit, treeEnv()), { persist: false });
      reveal.set(revealFor(next, hit, words, Date.now()));
      highlightWords.set(words);
      setMarked(true);
      // The lesson is what the user asked to see: the results no longer stand over it.
      dismiss();
    } catch (error) {
      setOpenError(messageOf(error));
    }
  };

  const rebuild = async () => {
    setOpenError(null);
    if (session.snapshot().busy) {
      setOpenError(WAIT_FOR_OPERATION);
      return;
    }
    try {
      await session.repository.rebuildSearch();
      await session.flush();
      setOffset(0);
      setRerun((n) => n + 1);
      setOpen(true);
    } catch (error) {
      setOutcome({ state: 'failed', error: messageOf(error) });
    }
  };

  const page = outcome.state === 'done' || outcome.state === 'running' ? outcome.page : null;
  const items = page?.items ?? [];
  const atEnd = page !== null && (offset + PAGE_SIZE >= page.total || offset >= MAX_OFFSET);
  const capped = page !== null && offset >= MAX_OFFSET && offset + PAGE_SIZE < page.total;

  return (
    <section ref={panel} className="search-panel" role="search" aria-label={t('Ricerca globale')}>
      <input
        ref={field}
        className="search-field"
        type="search"
        aria-label={t('Cerca nell’archivio')}
        placeholder={t('Cerca nell’archivio…')}
        maxLength={300}
        value={query}
        aria-controls={open ? 'search-results' : undefined}
        aria-activedescendant={open && items[active] ? `search-hit-${active}` : undefined}
        onFocus={() => setOpen(true)}
        onChange={(event) => {
          setQuery(event.target.value);
          setOffset(0);
          setActive(0);
          setOpen(true);
        }}
        onKeyDown={(event) => {
          if (event.nativeEvent.isComposing) return;
          if (event.key === 'Escape') {
            event.preventDefault();
            close();
          } else if (event.key === 'ArrowDown') {
            event.preventDefault();
            setActive((current) => Math.min(items.length - 1, current + 1));
          } else if (event.key === 'ArrowUp') {
            event.preventDefault();
            setActive((current) => Math.max(0, current - 1));
          } else if (event.key === 'Enter') {
            event.preventDefault();
            const hit = items[active];
            if (hit) void openResult(hit);
          }
        }}
      />
      {open && (
        <div className="search-results-panel">
          <div className="search-bar">
            <p className="search-hint">{t('Parole e prefissi · più parole restringono i risultati')}</p>
            <button type="button" className="tree-icon-button" aria-label={t('Chiudi ricerca')} title={t('Chiudi ricerca')} onClick={close}>
              ×
            </button>
          </div>
          {query.trim() === '' && <p className="search-state">{t('Scrivi per cercare titoli, testo e bollicine.')}</p>}
          {outcome.state === 'running' && <p className="search-state">{t('Ricerca in corso…')}</p>}
          {outcome.state === 'failed' && (
            <p className="search-state search-error" role="alert">
              {t('Ricerca non riuscita:')} {display(outcome.error)}
            </p>
          )}
          {openError !== null && (
            <p className="search-state search-error" role="alert">
              {display(openError)}
            </p>
          )}
          {page !== null && (
            <p className="search-count" aria-live="polite">
              {page.total === 0
                ? t('Nessun risultato')
                : t('{{v0}}–{{v1}} di {{v2}} risultati', { v0: offset + 1, v1: offset + items.length, v2: page.total })}
            </p>
          )}
          {items.length > 0 && (
            <ul id="search-results" className="search-results" role="listbox" aria-label={t('Risultati ricerca')}>
              {items.map((hit, index) => (
                <li
                  key={hit.key}
                  id={`search-hit-${index}`}
                  role="option"
                  aria-selected={index === active}
                  className={`search-hit${index === active ? ' is-active' : ''}`}
                  onMouseDown={(event) => event.preventDefault()}
                  onClick={() => {
                    setActive(index);
                    void openResult(hit);
                  }}
                >
                  <span className="search-kind">{t(KIND_LABELS[hit.kind])}</span>
                  <span className="search-lesson">{hit.kind === 'folder' ? hit.title : hit.lessonTitle || hit.title}</span>
                  {(hit.kind === 'text' || hit.kind === 'bubble') && hit.title !== '' && <span className="search-item">{hit.title}</span>}
                  <span className="search-path">{hit.path}</span>
                  {hit.snippet !== '' && <span className="search-snippet">{hit.snippet}</span>}
                </li>
              ))}
            </ul>
          )}
          {page !== null && page.total > PAGE_SIZE && (
            <div className="search-pages">
              <button type="button" className="secondary" disabled={offset === 0} onClick={() => setOffset(Math.max(0, offset - PAGE_SIZE))}>
                {t('Precedenti')}
              </button>
              <button type="button" className="secondary" disabled={atEnd} onClick={() => setOffset(offset + PAGE_SIZE)}>
                {t('Successivi')}
              </button>
            </div>
          )}
          {capped && <p className="search-state">{t('Affina la ricerca per vedere altri risultati.')}</p>}
          <button type="button" className="secondary search-rebuild" onClick={() => void rebuild()}>
            {t('Ricostruisci indice')}
          </button>
        </div>
      )}
    </section>
  );
}
