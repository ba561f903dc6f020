// One view of a stored image (canvas cards and images in bubbles). It reads only when it comes
// within 250 px of the visible area, shares the read with every other view of the same hash, and
// keeps the place of a missing or damaged image with a message instead of dropping it. It paints
// a shared copy scaled to the size it is drawn at (the canvas zoom and the pixel ratio included),
// so that a lesson of many large pictures repaints small bitmaps while panning and zooming; a
// change of drawn size asks for another copy once it settles, and the picture shown stays until
// the next one is ready.
//
//   <ImageView hash={assetId} alt={text} className="..." />   (loads: optional, the installed ones)
import './media.css';
import { useEffect, useReducer, useRef, useState } from 'react';
import { translate as t } from '../i18n/i18n';
import { display } from '../i18n';
import { useLanguage } from '../ui/hooks';
import type { ImageLoads, LoadState } from './imageLoads';
import { maybeMedia } from './media';
import { chooseBucket, thumbnailsFor, type ThumbnailLease, type ThumbnailLoads } from './thumbnails';

export const LOADING_TEXT = 'Caricamento immagine…';
export const KEPT_TEXT = 'Il collegamento all’immagine e gli ancoraggi sono conservati.';
export const RECOVERED_TEXT = 'Copia principale mancante/corrotta: visualizzata la copia di recupero.';
export const RESTORE_LABEL = 'Ripristina immagine';
export const VISIBLE_MARGIN = '250px';
/** The visible area images are measured against: the canvas, which clips everything placed on it. */
export const VISIBLE_AREA_SELECTOR = '.canvas';
/** A new drawn size must hold this long (a wheel zoom in progress) before another copy is made. */
export const SETTLE_MS = 250;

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

type Bucket = number | null | undefined;

/**
 * The copy width for the element's drawn size (null: the original; undefined until `original`,
 * the picture's width, is known): `now` follows every change of the element's box, the canvas
 * zoom or the window at once, `settled` only once the drawn size stayed still for `SETTLE_MS`.
 */
function useBucket(element: React.RefObject<HTMLElement | null>, original: number | null): { now: Bucket; settled: Bucket } {
  const [now, setNow] = useState<Bucket>(undefined);
  const [settled, setSettled] = useState<Bucket>(undefined);
  useEffect(() => {
    const target = element.current;
    if (original === null || !target) return undefined;
    // The on-screen box includes the canvas's scale; the pixel ratio turns it into device pixels.
    const measure = () => chooseBucket(target.getBoundingClientRect().width * (window.devicePixelRatio || 1), original);
    const first = measure();
    setNow(first);
    setSettled(first);
    let timer: ReturnType<typeof setTimeout> | null = null;
    const changed = () => {
      setNow(measure());
      if (timer !== null) clearTimeout(timer);
      timer = setTimeout(() => setSettled(measure()), SETTLE_MS);
    };
    const resizes = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(changed);
    resizes?.observe(target);
    const area = target.closest(VISIBLE_AREA_SELECTOR);
    const zooms = area && typeof MutationObserver !== 'undefined' ? new MutationObserver(changed) : null;
    if (area) zooms?.observe(area, { attributes: true, attributeFilter: ['data-zoom'] });
    window.addEventListener('resize', changed);
    return () => {
      if (timer !== null) clearTimeout(timer);
      resizes?.disconnect();
      zooms?.disconnect();
      window.removeEventListener('resize', changed);
    };
  }, [element, original]);
  return { now, settled };
}

type Picture = { kind: 'waiting' } | { kind: 'original' } | { kind: 'copy'; url: string; width: number };

const WAITING: Picture = { kind: 'waiting' };
const ORIGINAL: Picture = { kind: 'original' };

/**
 * Whether the browser holds `url` decoded, so that an <img> switched to it paints it in the same
 * frame. An <img> given an address it has not loaded drops its picture until the new one arrives
 * (a blank frame in a zoom step); so a picture is decoded off screen first and painted after.
 * `decoded` is the set of this view's addresses known to be ready; `done` is called when one is.
 */
function decodedAhead(url: string, decoded: Set<string>, pending: Set<string>, done: () => void): boolean {
  if (decoded.has(url)) return true;
  if (typeof Image === 'undefined') return true;
  if (pending.has(url)) return false;
  const probe = new Image();
  if (typeof probe.decode !== 'function') return true;
  pending.add(url);
  probe.src = url;
  // A picture that does not decode is painted anyway: the <img> then shows its own failure.
  const settle = () => {
    pending.delete(url);
    decoded.add(url);
    done();
  };
  probe.decode().then(settle, settle);
  return false;
}

/**
 * The picture to paint. A copy is asked for only once the drawn size settled (`settled`); the
 * copies asked for are kept while the view lives, so that zooming back to a size already seen
 * switches at once — and a smaller copy already at hand is taken even while the zoom still moves
 * (`now`), which keeps a zoom-out from repainting large pictures. Until the wanted picture is
 * ready and decoded the one painted before stays. `original` is the address of the picture itself.
 */
function usePicture(thumbs: ThumbnailLoads | null, hash: string, original: string | null, now: Bucket, settled: Bucket): Picture {
  const held = useRef(new Map<number, ThumbnailLease>());
  const painted = useRef<Bucket>(undefined);
  const decoded = useRef(new Set<string>());
  const pending = useRef(new Set<string>());
  const [, rerender] = useReducer((count: number) => count + 1, 0);

  // Everything held belongs to one image: a new image (or set of loads) starts afresh.
  useEffect(() => {
    const leases = held.current;
    const known = decoded.current;
    return () => {
      for (const lease of leases.values()) lease.release();
      leases.clear();
      known.clear();
      painted.current = undefined;
    };
  }, [thumbs, hash]);

  useEffect(() => {
    if (!thumbs || typeof settled !== 'number' || held.current.has(settled)) return;
    held.current.set(settled, thumbs.acquire(hash, settled, rerender));
    rerender();
  }, [thumbs, hash, settled]);

  const wanted = (bucket: Bucket): Picture | null => {
    if (bucket === undefined) return null;
    if (bucket === null || !thumbs) return ORIGINAL;
    const state = held.current.get(bucket)?.state();
    if (state?.status === 'ready') return { kind: 'copy', url: state.url, width: state.width };
    return state?.status === 'original' ? ORIGINAL : null;
  };
  const ready = (bucket: Bucket): Picture | null => {
    const picture = wanted(bucket);
    const url = picture?.kind === 'copy' ? picture.url : original;
    if (!picture || url === null) return null;
    // What is painted now stays painted: only a change waits for its picture to be decoded.
    if (bucket === painted.current) return picture;
    return decodedAhead(url, decoded.current, pending.current, rerender) ? picture : null;
  };
  const smaller = typeof now === 'number' && (settled === null || (typeof settled === 'number' && now < settled));
  const choices: Bucket[] = smaller ? [now, settled, painted.current] : [settled, painted.current];
  for (const bucket of choices) {
    const picture = ready(bucket);
    if (picture) {
      painted.current = bucket;
      return picture;
    }
  }
  return WAITING;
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

  const bucket = useBucket(root, state.status === 'ready' ? state.width : null);
  const picture = usePicture(loads ? thumbnailsFor(loads) : null, hash, state.status === 'ready' ? state.url : null, bucket.now, bucket.settled);
  // Ready once there is something to paint: the copy, or the original where no copy is wanted.
  const shown = state.status === 'ready' && picture.kind !== 'waiting' ? state : null;
  const status = state.status === 'ready' && !shown ? 'loading' : state.status;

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
    <div ref={root} className={`image-view${className ? ' ' + className : ''}`} data-image-state={status} data-asset-id={hash}>
      {shown && (
        <img
          src={picture.kind === 'copy' ? picture.url : shown.url}
          alt={alt}
          decoding="async"
          draggable={false}
          data-picture-width={picture.kind === 'copy' ? picture.width : shown.width}
        />
      )}
      {status === 'loading' && (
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
      {shown && shown.recovered && (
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
