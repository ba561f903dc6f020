// One view of a stored image (canvas cards and images in bubbles). It reads only when it comes
// within 250 px of the visible area, shares the read with every other view of the same hash, and
// keeps the place of a missing or damaged image with a message instead of dropping it.
//
//   <ImageView hash={assetId} alt={text} className="..." />   (loads: optional, the installed ones)
import './media.css';
import { useEffect, useRef, useState } from 'react';
import { translate as t } from '../i18n/i18n';
import { display } from '../i18n';
import { useLanguage } from '../ui/hooks';
import type { ImageLoads, LoadState } from './imageLoads';
import { maybeMedia } from './media';

export const LOADING_TEXT = 'Caricamento immagine…';
export const KEPT_TEXT = 'Il collegamento all’immagine e gli ancoraggi sono conservati.';
export const RECOVERED_TEXT = 'Copia principale mancante/corrotta: visualizzata la copia di recupero.';
export const RESTORE_LABEL = 'Ripristina immagine';
export const VISIBLE_MARGIN = '250px';
/** The visible area images are measured against: the canvas, which clips everything placed on it. */
export const VISIBLE_AREA_SELECTOR = '.canvas';

interface Props {
  hash: string;
  alt: string;
  className?: string;
  loads?: ImageLoads;
}

/** True once the element came within the margin of the visible area (at once where that cannot be observed). */
function useNearlyVisible(element: React.RefObject<HTMLElement | null>): boolean {
  const [visible, setVisible] = useState(() => typeof IntersectionObserver === 'undefined');
  useEffect(() => {
    if (visible) return undefined;
    const target = element.current;
    if (!target) return undefined;
    const observer = new IntersectionObserver(
      (entries) => {
        if (entries.some((entry) => entry.isIntersecting)) {
          setVisible(true);
          observer.disconnect();
        }
      },
      // The page's viewport would not do: the canvas clips, and a margin applies to the root alone.
      { root: target.closest(VISIBLE_AREA_SELECTOR), rootMargin: VISIBLE_MARGIN },
    );
    observer.observe(target);
    return () => observer.disconnect();
  }, [visible, element]);
  return visible;
}

export function ImageView({ hash, alt, className, loads: given }: Props) {
  useLanguage();
  const loads = given ?? maybeMedia()?.loads ?? null;
  const root = useRef<HTMLDivElement>(null);
  const visible = useNearlyVisible(root);
  const [state, setState] = useState<LoadState>({ status: 'loading' });
  const [restoreError, setRestoreError] = useState<string | null>(null);
  const [restoring, setRestoring] = useState(false);

  useEffect(() => {
    if (!visible || !loads) return undefined;
    const lease = loads.acquire(hash, setState);
    setState(lease.state());
    return () => lease.release();
  }, [visible, loads, hash]);

  const restore = async () => {
    if (!loads || restoring) return;
    setRestoring(true);
    setRestoreError(null);
    try {
      await loads.restore(hash);
    } catch (error) {
      setRestoreError(String(error));
    } finally {
      setRestoring(false);
    }
  };

  return (
    <div ref={root} className={`image-view${className ? ' ' + className : ''}`} data-image-state={state.status} data-asset-id={hash}>
      {state.status === 'ready' && (
        <img src={state.url} alt={alt} decoding="async" draggable={false} />
      )}
      {state.status === 'loading' && (
        <div className="image-view-note" role="status">
          {t(LOADING_TEXT)}
        </div>
      )}
      {state.status === 'failed' && (
        <div className="image-view-note image-view-failure" role="alert">
          <span>{display(state.error)}</span>
          <span>{t(KEPT_TEXT)}</span>
        </div>
      )}
      {state.status === 'ready' && state.recovered && (
        <div className="image-view-recovered" role="status">
          <span>{t(RECOVERED_TEXT)}</span>
          <button
            type="button"
            className="secondary"
            disabled={restoring}
            onPointerDown={(event) => event.stopPropagation()}
            onClick={() => void restore()}
          >
            {t(RESTORE_LABEL)}
          </button>
          {restoreError !== null && <span className="inline-error">{display(restoreError)}</span>}
        </div>
      )}
    </div>
  );
}
