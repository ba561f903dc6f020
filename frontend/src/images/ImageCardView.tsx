// One canvas image: a header to drag it by, the surface in the asset's aspect ratio with the
// picture and its numbered points, and — when selected while editing — its toolbar, the point
// list and the resize handle. A drag or resize lives in this card alone until release, so the
// rest of the canvas does not re-render while the pointer moves; the canvas records one undo
// step on release.
import { memo, useContext, useEffect, useRef, useState, type KeyboardEvent, type PointerEvent } from 'react';
import { createPortal } from 'react-dom';
import { TOOLS_LAYER_ITEM, ToolsLayer } from '../canvas/toolsLayer';
import type { AssetMeta, CanvasImage, Point } from '../notebook/types';
import { translate as t } from '../i18n/i18n';
import { useLanguage } from '../ui/hooks';
import { ImageView } from '../media/ImageView';
import { IMAGE_WIDTH, aspectRatio, clampWidth, keyWidth, stackingOrder, surfaceFraction, type AnchorTarget } from './operations';

/** What an image card may ask of the canvas; one stable object for every card. */
export interface ImageActions {
  select(id: string): void;
  /** The current zoom, read when a gesture starts. */
  zoom(): number;
  /** A drag ended: the image's new position (one undo step). */
  commitMove(id: string, position: Point): void;
  /** A resize ended, or an arrow key on the handle: the new width (one undo step). */
  commitWidth(id: string, width: number): void;
  /** The card moved or changed size while nothing was committed: lines follow it. */
  moved(): void;
  /** A press on the card that keeps the focus from moving: the canvas takes it, so its keys work. */
  focusCanvas(): void;
  toggleBubble(bubbleId: string): void;
  preview(bubbleId: string, element: HTMLElement | null): void;
  copy(id: string): void;
  duplicate(id: string): void;
  forward(id: string): void;
  backward(id: string): void;
  remove(id: string): void;
  addAnchor(id: string, point: Point, target: AnchorTarget): void;
  removeAnchor(id: string, anchorId: string): void;
}

export interface BubbleChoice {
  id: string;
  title: string;
}

interface Props {
  image: CanvasImage;
  asset: AssetMeta | undefined;
  selected: boolean;
  editing: boolean;
  /** "1" per anchor whose bubble is open, "0" otherwise (a compact key for re-rendering). */
  openAnchors: string;
  /** Bubbles to link a point to; only the selected card receives the list. */
  bubbles: readonly BubbleChoice[];
  actions: ImageActions;
}

type Gesture =
  | { kind: 'move'; pointerId: number; origin: Point; start: Point; zoom: number; current: Point }
  | { kind: 'resize'; pointerId: number; origin: Point; start: number; zoom: number; current: number };

const NEW_BUBBLE = '';

function capture(element: Element, pointerId: number): void {
  try {
    element.setPointerCapture(pointerId);
  } catch {
    // A pointer already gone cannot be captured; the gesture still ends on release.
  }
}

// The picture is drawn here rather than handed in as a child: a fresh child element on every
// lesson change would re-render every card.
const Picture = memo(function Picture({ hash }: { hash: string }) {
  useLanguage();
  return <ImageView hash={hash} alt={t('Immagine')} className="image-picture" />;
});

export const ImageCardView = memo(function ImageCardView({ image, asset, selected, editing, openAnchors, bubbles, actions }: Props) {
  useLanguage();
  const [gesture, setGesture] = useState<Gesture | null>(null);
  const gestureRef = useRef<Gesture | null>(null);
  const [anchorMode, setAnchorMode] = useState(false);
  const [target, setTarget] = useState(NEW_BUBBLE);
  const surfaceRef = useRef<HTMLDivElement>(null);

  // Anchor mode belongs to a selected card being edited.
  useEffect(() => {
    if (!selected || !editing) setAnchorMode(false);
  }, [selected, editing]);
  useEffect(() => {
    if (target !== NEW_BUBBLE && !bubbles.some((bubble) => bubble.id === target) && selected) setTarget(NEW_BUBBLE);
  }, [bubbles, target, selected]);

  const position = gesture?.kind === 'move' ? gesture.current : image.position;
  const width = gesture?.kind === 'resize' ? gesture.current : image.width;
  // The surface keeps the picture's shape at any width (16:9 while the asset is unknown).
  const aspect = aspectRatio(asset);
  const kind = asset?.mime === 'image/jpeg' ? 'JPEG' : asset?.mime === 'image/png' ? 'PNG' : '';

  useEffect(() => {
    if (gesture) actions.moved();
  }, [gesture, actions]);

  const begin = (event: PointerEvent<HTMLElement>, next: Gesture) => {
    event.preventDefault();
    event.stopPropagation();
    actions.select(image.id);
    actions.focusCanvas();
    capture(event.currentTarget, event.pointerId);
    gestureRef.current = next;
    setGesture(next);
  };

  const onMove = (event: PointerEvent<HTMLElement>) => {
    const current = gestureRef.current;
    if (!current || current.pointerId !== event.pointerId) return;
    const dx = (event.clientX - current.origin.x) / current.zoom;
    const dy = (event.clientY - current.origin.y) / current.zoom;
    const next: Gesture =
      current.kind === 'move'
        ? { ...current, current: { x: current.start.x + dx, y: current.start.y + dy } }
        : { ...current, current: clampWidth(current.start + dx) };
    gestureRef.current = next;
    setGesture(next);
  };

  const end = (event: PointerEvent<HTMLElement>, commit: boolean) => {
    const current = gestureRef.current;
    if (!current || current.pointerId !== event.pointerId) return;
    gestureRef.current = null;
    setGesture(null);
    if (!commit) return;
    if (current.kind === 'move') {
      if (current.current.x !== current.start.x || current.current.y !== current.start.y) actions.commitMove(image.id, current.current);
    } else if (current.current !== current.start) {
      actions.commitWidth(image.id, current.current);
    }
  };

  const gestureHandlers = {
    onPointerMove: onMove,
    onPointerUp: (event: PointerEvent<HTMLElement>) => end(event, true),
    onPointerCancel: (event: PointerEvent<HTMLElement>) => end(event, false),
    onLostPointerCapture: (event: PointerEvent<HTMLElement>) => end(event, true),
  };

  const onSurfaceClick = (event: React.MouseEvent<HTMLDivElement>) => {
    if (!anchorMode || !editing) return;
    const surface = surfaceRef.current;
    if (!surface) return;
    if ((event.target as Element).closest('.image-anchor')) return;
    const rect = surface.getBoundingClientRect();
    const point = surfaceFraction({ x: event.clientX, y: event.clientY }, rect);
    const chosen: AnchorTarget =
      target === NEW_BUBBLE
        ? { kind: 'new', title: t('Nuovo approfondimento'), body: t('Scrivi qui la tua spiegazione.') }
        : { kind: 'bubble', bubbleId: target };
    actions.addAnchor(image.id, point, chosen);
    setAnchorMode(false);
  };

  const tools = selected && editing;
  const layer = useContext(ToolsLayer);
  // Drawn in the tools layer, above every image, at the card's place: an image sent back behind
  // another keeps its tools in reach. Inside the card until the layer is mounted.
  const toolbarElement = tools ? (
        <div className="image-toolbar" role="toolbar" aria-label={t('Immagine')} onPointerDown={(event) => event.stopPropagation()}>
          <button type="button" className="image-tool" aria-pressed={anchorMode} onClick={() => setAnchorMode((on) => !on)}>
            {t('+ Punto')}
          </button>
          <button type="button" className="image-tool" onClick={() => actions.copy(image.id)}>
            {t('Copia')}
          </button>
          <button type="button" className="image-tool" onClick={() => actions.duplicate(image.id)}>
            {t('Duplica')}
          </button>
          <button type="button" className="image-tool" aria-label={t('Porta davanti alle altre immagini')} title={t('Porta davanti alle altre immagini')} onClick={() => actions.forward(image.id)}>
            {t('Avanti')}
          </button>
          <button type="button" className="image-tool" aria-label={t('Porta dietro alle altre immagini')} title={t('Porta dietro alle altre immagini')} onClick={() => actions.backward(image.id)}>
            {t('Indietro')}
          </button>
          <button type="button" className="image-tool image-tool-remove" onClick={() => actions.remove(image.id)}>
            {t('Elimina')}
          </button>
        </div>
  ) : null;
  const toolbar =
    toolbarElement === null || layer === null
      ? toolbarElement
      : createPortal(
          <div
            className={`${TOOLS_LAYER_ITEM} image-toolbar-anchor`}
            data-image-tools={image.id}
            style={{ transform: `translate(${position.x}px, ${position.y}px)`, width }}
          >
            {toolbarElement}
          </div>,
          layer,
        );

  return (
    <section
      role="group"
      className={`card image-card${selected ? ' selected' : ''}${gesture ? ' dragging' : ''}${anchorMode ? ' anchor-mode' : ''}`}
      data-image-card={image.id}
      aria-label={t('Immagine canvas {{v0}}', { v0: image.id })}
      style={{ transform: `translate(${position.x}px, ${position.y}px)`, width, zIndex: stackingOrder(image) }}
      onPointerDownCapture={() => actions.select(image.id)}
      // Tabbing to a point or the handle selects the card too, so its tools follow the keyboard.
      onFocusCapture={(event) => {
        if (event.target !== event.currentTarget) actions.select(image.id);
      }}
    >
      {toolbar}
      <header
        className="card-header image-header"
        onPointerDown={(event) => {
          // Outside editing the card is only selected: a move could not be kept.
          if (event.button !== 0 || gestureRef.current || !editing) return;
          begin(event, { kind: 'move', pointerId: event.pointerId, origin: { x: event.clientX, y: event.clientY }, start: image.position, zoom: actions.zoom(), current: image.position });
        }}
        {...gestureHandlers}
      >
        <span className="drag-handle" role="img" aria-label={t('Sposta immagine {{v0}}', { v0: image.id })} title={t('Sposta immagine {{v0}}', { v0: image.id })}>
          ⠿
        </span>
        <span className="card-kind image-kind">{t('Immagine')}</span>
        {kind !== '' && <span className="image-format">{kind}</span>}
      </header>
      <div ref={surfaceRef} className="image-surface" style={{ aspectRatio: aspect }} onClick={onSurfaceClick}>
        <Picture hash={image.assetId} />
        {image.anchors.map((anchor, index) => {
          const label = t('Apri o chiudi punto immagine {{v0}}', { v0: index + 1 });
          return (
            <button
              key={anchor.id}
              type="button"
              className="image-anchor"
              data-anchor-id={anchor.id}
              data-bubble-id={anchor.bubbleId}
              aria-label={label}
              aria-expanded={openAnchors[index] === '1'}
              style={{ left: `${anchor.x * 100}%`, top: `${anchor.y * 100}%` }}
              onPointerDown={(event) => event.stopPropagation()}
              onPointerEnter={(event) => actions.preview(anchor.bubbleId, event.currentTarget)}
              onPointerLeave={() => actions.preview(anchor.bubbleId, null)}
              onFocus={(event) => actions.preview(anchor.bubbleId, event.currentTarget)}
              onBlur={() => actions.preview(anchor.bubbleId, null)}
              onClick={(event) => {
                event.stopPropagation();
                actions.preview(anchor.bubbleId, null);
                actions.toggleBubble(anchor.bubbleId);
              }}
            >
              {index + 1}
            </button>
          );
        })}
      </div>
      {tools && (anchorMode || image.anchors.length > 0) && (
        <div className="image-points" onPointerDown={(event) => event.stopPropagation()}>
          {anchorMode && (
            <div className="image-anchor-mode">
              <label className="image-target">
                <span>{t('Collega a')}</span>
                <select aria-label={t('Destinazione punto immagine')} value={target} onChange={(event) => setTarget(event.target.value)}>
                  <option value={NEW_BUBBLE}>{t('Nuova bollicina')}</option>
                  {bubbles.map((bubble) => (
                    <option key={bubble.id} value={bubble.id}>
                      {bubble.title}
                    </option>
                  ))}
                </select>
              </label>
              <span className="image-hint">{t('Fai clic nel punto esatto dell’immagine.')}</span>
            </div>
          )}
          {image.anchors.length > 0 && (
            <div className="image-point-list">
              {image.anchors.map((anchor, index) => (
                <button
                  key={anchor.id}
                  type="button"
                  className="image-point-remove"
                  aria-label={t('Elimina punto immagine {{v0}}', { v0: index + 1 })}
                  title={t('Elimina punto immagine {{v0}}', { v0: index + 1 })}
                  onClick={() => actions.removeAnchor(image.id, anchor.id)}
                >
                  {t('Punto')} {index + 1} ×
                </button>
              ))}
            </div>
          )}
        </div>
      )}
      {editing && (
        <div
          className="resize-handle handle-corner image-resize"
          role="slider"
          tabIndex={0}
          aria-label={t('Ridimensiona immagine {{v0}}', { v0: image.id })}
          aria-valuenow={Math.round(width)}
          aria-valuemin={IMAGE_WIDTH.min}
          aria-valuemax={IMAGE_WIDTH.max}
          onPointerDown={(event) => {
            if (event.button !== 0 || gestureRef.current) return;
            begin(event, { kind: 'resize', pointerId: event.pointerId, origin: { x: event.clientX, y: event.clientY }, start: image.width, zoom: actions.zoom(), current: image.width });
          }}
          {...gestureHandlers}
          onKeyDown={(event: KeyboardEvent<HTMLElement>) => {
            const next = keyWidth(image.width, event.key);
            if (next === undefined) return;
            event.preventDefault();
            event.stopPropagation();
            if (next !== image.width) actions.commitWidth(image.id, next);
          }}
        />
      )}
    </section>
  );
});
