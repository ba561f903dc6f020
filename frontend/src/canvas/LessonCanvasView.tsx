// The active lesson as an endless plane: a world layer translated and scaled by the viewport,
// holding text block cards, open bubble cards and the connection lines. Pointer tools keep their
// live value in this view and commit one update on release, so a drag re-renders only the card
// it moves; wheel zooming commits once the wheel rests.
import './canvas.css';
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, useSyncExternalStore } from 'react';
import type { NotebookSession } from '../shell/session';
import type { Bubble, Workspace } from '../notebook/types';
import { translate as t } from '../i18n/i18n';
import { useLanguage, useSession } from '../ui/hooks';
import type { CardActions, LiveCard } from './actions';
import { addAnchorBubble, anchorCounts } from './anchoring';
import { BlockCardView } from './BlockCardView';
import { BubbleCardView } from './BubbleCardView';
import {
  clearRecovered,
  geometryOf,
  geometryStep,
  moveCard,
  resizeBlock,
  resizeBubble,
  sameCard,
  setBlockContent,
  setBubbleContent,
  setBubbleOpen,
  setBubbleTitle,
  setShowLines,
  setViewport,
  toggleBubble,
  type CardRef,
} from './cards';
import { computeLines, curvePath, sameLines, type Line, type RenderedAnchor } from './lines';
import { LessonHeaderView } from './LessonHeaderView';
import { previewKind, previewPlacement, previewText } from './preview';
import { RecoveryPanelView } from './RecoveryPanelView';
import { CanvasSinkView, ImageCardsView, ImageToolsView, useCanvasImages } from '../images/ImageLayerView';
import { renameActiveLesson } from './title';
import { IDLE, keyResize, movePointer, moved, owns, startPan, startResize, startTranslate, type Tool } from './tools';
import {
  HOME,
  actualSize,
  boundsOf,
  fitLessonViewport,
  fitViewport,
  gridGeometry,
  keyViewport,
  revealViewport,
  sameViewport,
  screenToWorld,
  stepZoom,
  wheelZoom,
  zoomPercent,
  type Viewport,
} from './viewport';
import { STARTER_LESSON_ID, starterView } from '../notebook/starter';
import { reveal, type RevealRequest } from '../tree/reveal';
import { registerCanvasUndo } from '../shell/undo';
import { registerCommands } from '../shell/commands';
import { comboText } from '../shell/shortcuts';
import { TOOLS_LAYER_ITEM, ToolsLayer } from './toolsLayer';
import { CanvasHistory } from './history';
import { addBlock, duplicateBlock, newBlock, removeBlock, type BlockChange } from './blocks';
import { NEW_BUBBLE_SIZE, NEW_CARD_SIZE, TOOLS_ABOVE, contains, freeSpots, nudgeInto, overlayInsets, visibleWorld, type Rect, type Size } from './placement';
import { newId } from '../notebook/ids';
import { menuFromEvent, openMenu, type MenuEntry } from '../ui/menu/contextMenu';
import { BlockDeleteDialog } from './BlockDeleteDialog';
import { pasteFromSystem } from '../media/canvasClipboard';
import type { Point } from '../notebook/types';
import { lessonFolders } from '../tree/views';

const WHEEL_COMMIT_MS = 180;

/** A shortcut as the tooltips and menus show it, in the reader's key names ("Strg+0"). */
const keysText = (...keys: string[]) => comboText(keys, (key) => t(key));
/** How long the canvas's size rests before the starter lesson's view follows it. */
const FIT_AFTER_RESIZE_MS = 120;

/** The canvas's floating toolbars and pills as drawn, in canvas pixels. */
function overlayRects(canvas: HTMLElement): Rect[] {
  const box = canvas.getBoundingClientRect();
  const rects: Rect[] = [];
  for (const element of canvas.querySelectorAll<HTMLElement>(':scope > .canvas-overlay')) {
    const r = element.getBoundingClientRect();
    rects.push({ x: r.left - box.left - canvas.clientLeft, y: r.top - box.top - canvas.clientTop, width: r.width, height: r.height });
  }
  return rects;
}
/** Presses on these never pan, and the wheel over them never zooms. */
const NOT_BACKGROUND = `.card, button, input, textarea, select, form, .zoom-controls, .canvas-overlay, .${TOOLS_LAYER_ITEM}`;
/** How long a card brought into view by a search result stays marked. */
const REVEAL_MARK_MS = 1600;
/**
 * Reveal requests already shown. A canvas mounted later for the same lesson (switching back to it
 * while the result is still open) must leave the view where the user put it.
 */
const shownReveals = new WeakSet<RevealRequest>();

interface Props {
  session: NotebookSession;
  workspace: Workspace;
  disabled: boolean;
}

interface Hover {
  bubbleId: string;
  x: number;
  y: number;
}

/** Remounted whenever the active lesson changes, so per-lesson state starts empty. */
export function LessonCanvasView(props: Props) {
  const state = useSession(props.session);
  return <LessonCanvas key={`${state.canvasKey}:${props.workspace.id}`} {...props} />;
}

function LessonCanvas({ session, workspace, disabled }: Props) {
  useLanguage();
  const state = useSession(session);
  const editing = state.editing && !disabled;
  // The queue tells of its jobs itself: a finished import enables the bubbles' close buttons at once.
  const imageJobs = useSyncExternalStore(
    (listener) => session.queue.subscribe(listener),
    () => session.queue.taskCount > 0,
  );

  const [selected, setSelected] = useState<CardRef | null>(null);
  const [liveViewport, setLiveViewport] = useState<Viewport | null>(null);
  const [tool, setTool] = useState<Tool>(IDLE);
  const [lines, setLines] = useState<Line[]>([]);
  const [hover, setHover] = useState<Hover | null>(null);
  const [toolsLayer, setToolsLayer] = useState<HTMLElement | null>(null);
  // One history for everything on this canvas; it starts empty with each lesson shown.
  const history = useMemo(() => new CanvasHistory(), []);
  const [deleting, setDeleting] = useState<string | null>(null);

  const viewport = liveViewport ?? workspace.viewport;
  const lessonId = workspace.id;
  const canvasRef = useRef<HTMLDivElement>(null);
  const worldRef = useRef<HTMLDivElement>(null);
  const toolRef = useRef(tool);
  toolRef.current = tool;
  const viewportRef = useRef(viewport);
  viewportRef.current = viewport;
  const imageJobsRef = useRef(imageJobs);
  imageJobsRef.current = imageJobs;
  const wheelTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const update = useCallback((change: (current: Workspace) => Workspace) => session.update(change), [session]);

  /** A move or resize of a card: applied, then recorded as one canvas step when it changed something. */
  const placeCard = useCallback(
    (card: CardRef, change: (current: Workspace) => Workspace) => {
      const before = session.current();
      update(change);
      const after = session.current();
      if (!before || !after || !editing) return;
      const step = geometryStep(card, geometryOf(before, card), geometryOf(after, card));
      if (step) history.push(step);
    },
    [session, update, history, editing],
  );

  const select = useCallback((card: CardRef | null) => {
    setSelected((previous) => (sameCard(previous, card) ? previous : card));
  }, []);

  // ---- viewport ----------------------------------------------------------------------------

  const commitViewport = useCallback(
    (next: Viewport) => {
      if (wheelTimer.current !== null) {
        clearTimeout(wheelTimer.current);
        wheelTimer.current = null;
      }
      update((current) => setViewport(current, next));
      setLiveViewport(null);
    },
    [update],
  );

  useEffect(() => {
    const canvas = canvasRef.current;
    if (!canvas) return;
    const onWheel = (event: WheelEvent) => {
      const target = event.target as Element | null;
      if (target?.closest(NOT_BACKGROUND)) return;
      event.preventDefault();
      const rect = canvas.getBoundingClientRect();
      // Line-based deltas (some mice) count as about 16 pixels per line.
      const delta = event.deltaMode === 1 ? event.deltaY * 16 : event.deltaY;
      const next = wheelZoom(viewportRef.current, { x: event.clientX - rect.left, y: event.clientY - rect.top }, delta);
      viewportRef.current = next;
      setLiveViewport(next);
      if (wheelTimer.current !== null) clearTimeout(wheelTimer.current);
      wheelTimer.current = setTimeout(() => commitViewport(viewportRef.current), WHEEL_COMMIT_MS);
    };
    canvas.addEventListener('wheel', onWheel, { passive: false });
    return () => {
      canvas.removeEventListener('wheel', onWheel);
      if (wheelTimer.current !== null) {
        clearTimeout(wheelTimer.current);
        wheelTimer.current = null;
        // A zoom still resting belongs to this lesson only, never to the one shown next.
        const last = viewportRef.current;
        session.update((current) => (current.id === lessonId ? setViewport(current, last) : current));
      }
    };
  }, [commitViewport, session, lessonId]);

  const zoomButton = (direction: 'in' | 'out') => {
    const canvas = canvasRef.current;
    if (!canvas) return;
    commitViewport(stepZoom(viewportRef.current, { x: canvas.clientWidth / 2, y: canvas.clientHeight / 2 }, direction));
  };

  /** 100 %, the middle of the view staying where it is. */
  const showActualSize = () => {
    const canvas = canvasRef.current;
    if (!canvas || toolRef.current.kind !== 'idle') return;
    commitViewport(actualSize(viewportRef.current, { x: canvas.clientWidth / 2, y: canvas.clientHeight / 2 }));
  };

  // ---- search results ----------------------------------------------------------------------

  // An opened search result names a card of this lesson: select it, bring it into view and mark it
  // briefly. The card's drawn size is measured once the frame is laid out; the focus stays in the tree.
  const request = useSyncExternalStore(
    (listener) => reveal.subscribe(listener),
    () => reveal.current,
  );
  const shownLesson = useRef(workspace);
  shownLesson.current = workspace;
  const mark = useRef<{ element: Element; timer: ReturnType<typeof setTimeout> } | null>(null);
  useEffect(
    () => () => {
      if (mark.current) clearTimeout(mark.current.timer);
    },
    [],
  );
  useEffect(() => {
    if (!request || request.cardId === null || shownReveals.has(request)) return;
    const cardId = request.cardId;
    const frameId = requestAnimationFrame(() => {
      const lesson = shownLesson.current;
      const block = lesson.blocks.find((item) => item.id === cardId);
      const bubble = Object.prototype.hasOwnProperty.call(lesson.bubbles, cardId) ? lesson.bubbles[cardId] : undefined;
      const item = block ?? (bubble?.open ? bubble : undefined);
      const selector = block ? `[data-card-id="${CSS.escape(cardId)}"]` : `[data-bubble-card="${CSS.escape(cardId)}"]`;
      const element = item ? worldRef.current?.querySelector<HTMLElement>(selector) : null;
      const canvas = canvasRef.current;
      // Not this lesson's card (the canvas of the lesson being left): the next canvas shows it.
      if (!item || !element || !canvas) return;
      shownReveals.add(request);
      select({ kind: block ? 'block' : 'bubble', id: cardId });
      const next = revealViewport(
        viewportRef.current,
        { x: item.position.x, y: item.position.y, width: element.offsetWidth, height: element.offsetHeight },
        { width: canvas.clientWidth, height: canvas.clientHeight },
      );
      if (next && toolRef.current.kind === 'idle') commitViewport(next);
      if (mark.current) {
        clearTimeout(mark.current.timer);
        mark.current.element.removeAttribute('data-revealed');
      }
      // Restarting the mark on the same card replays its animation.
      element.removeAttribute('data-revealed');
      void element.offsetWidth;
      element.setAttribute('data-revealed', '');
      mark.current = { element, timer: setTimeout(() => element.removeAttribute('data-revealed'), REVEAL_MARK_MS) };
    });
    return () => cancelAnimationFrame(frameId);
  }, [request, select, commitViewport]);

  // ---- the starter lesson in a small window ------------------------------------------------

  // A new user's first lesson shows its bubble and the text it explains whole, in any window: as
  // long as its view is the one it opened with (or the one fitted here), it follows the canvas's
  // size. The fitted view is only shown, never stored (the lesson keeps the view it opened with,
  // so the next start fits its own window again); once the user pans or zooms, the view is theirs.
  const fitted = useRef<Viewport | null>(null);
  useEffect(() => {
    const canvas = canvasRef.current;
    if (!canvas || lessonId !== STARTER_LESSON_ID) return;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const fit = () => {
      const lesson = session.current();
      const current = viewportRef.current;
      const untouched = sameViewport(current, HOME) || (fitted.current !== null && sameViewport(current, fitted.current));
      if (!lesson || lesson.id !== lessonId || !untouched || toolRef.current.kind !== 'idle') return;
      const content = starterView(lesson);
      if (!content) return;
      const size = { width: canvas.clientWidth, height: canvas.clientHeight };
      const next = fitViewport(content, size, overlayInsets(size, overlayRects(canvas)));
      fitted.current = next;
      if (sameViewport(next, current)) return;
      viewportRef.current = next;
      setLiveViewport(sameViewport(next, lesson.viewport) ? null : next);
    };
    const resized = new ResizeObserver(() => {
      if (timer !== null) clearTimeout(timer);
      timer = setTimeout(fit, FIT_AFTER_RESIZE_MS);
    });
    resized.observe(canvas);
    fit();
    return () => {
      resized.disconnect();
      if (timer !== null) clearTimeout(timer);
    };
  }, [lessonId, session]);

  // ---- pointer tools -----------------------------------------------------------------------

  const capture = (element: Element, pointerId: number) => {
    try {
      element.setPointerCapture(pointerId);
    } catch {
      // A pointer that is already gone cannot be captured; the drag still ends on release.
    }
  };

  const onBackgroundDown = (event: React.PointerEvent<HTMLDivElement>) => {
    if (event.button !== 0 || toolRef.current.kind !== 'idle') return;
    const target = event.target as Element;
    if (target.closest(NOT_BACKGROUND)) return;
    event.preventDefault();
    select(null);
    setHover(null);
    canvasRef.current?.focus({ preventScroll: true });
    capture(event.currentTarget, event.pointerId);
    setTool(startPan(event.pointerId, { x: event.clientX, y: event.clientY }, viewportRef.current));
  };

  const onPointerMove = (event: React.PointerEvent<HTMLDivElement>) => {
    const current = toolRef.current;
    if (!owns(current, event.pointerId)) return;
    const next = movePointer(current, event.pointerId, { x: event.clientX, y: event.clientY });
    toolRef.current = next;
    setTool(next);
  };

  const finish = (event: React.PointerEvent<HTMLDivElement>, commit: boolean) => {
    const current = toolRef.current;
    if (!owns(current, event.pointerId)) return;
    toolRef.current = IDLE;
    setTool(IDLE);
    if (!commit || !moved(current)) return;
    switch (current.kind) {
      case 'panning':
        commitViewport(current.current);
        break;
      case 'translating':
        placeCard(current.card, (lesson) => moveCard(lesson, current.card, current.current));
        break;
      case 'resizing': {
        const { card, axes, current: size } = current;
        if (card.kind === 'bubble') placeCard(card, (lesson) => resizeBubble(lesson, card.id, size));
        else
          placeCard(card, (lesson) =>
            resizeBlock(lesson, card.id, {
              width: axes === 'height' ? undefined : size.width,
              height: axes === 'width' ? undefined : size.height,
            }),
          );
        break;
      }
    }
  };

  // ---- what cards may ask ------------------------------------------------------------------

  const toggle = useCallback(
    (bubbleId: string): boolean => {
      const lesson = session.current();
      if (!lesson) return false;
      const result = toggleBubble(lesson, bubbleId, imageJobsRef.current);
      if (!result) return false;
      update((current) => toggleBubble(current, bubbleId, imageJobsRef.current)?.lesson ?? current);
      select(result.selected);
      return true;
    },
    [session, select, update],
  );

  const actions = useMemo<CardActions>(
    () => ({
      select,
      startMove(event, card) {
        if (event.button !== 0 || toolRef.current.kind !== 'idle') return;
        const lesson = session.current();
        if (!lesson) return;
        const item = card.kind === 'block' ? lesson.blocks.find((block) => block.id === card.id) : lesson.bubbles[card.id];
        if (!item) return;
        event.preventDefault();
        event.stopPropagation();
        select(card);
        capture(event.currentTarget, event.pointerId);
        const next = startTranslate(event.pointerId, card, { x: event.clientX, y: event.clientY }, item.position, viewportRef.current.zoom);
        toolRef.current = next;
        setTool(next);
      },
      startResize(event, card, axes, drawn) {
        if (event.button !== 0 || toolRef.current.kind !== 'idle') return;
        event.preventDefault();
        event.stopPropagation();
        select(card);
        capture(event.currentTarget, event.pointerId);
        const next = startResize(event.pointerId, card, axes, { x: event.clientX, y: event.clientY }, drawn, viewportRef.current.zoom);
        toolRef.current = next;
        setTool(next);
      },
      keyResize(card, axes, key, shift, drawn) {
        const size = keyResize(card, axes, key, shift, drawn);
        if (!size) return false;
        if (card.kind === 'bubble') placeCard(card, (lesson) => resizeBubble(lesson, card.id, size));
        // A key changes one dimension: a width step must not give the block a minimum height.
        else
          placeCard(card, (lesson) =>
            resizeBlock(lesson, card.id, {
              width: size.width !== drawn.width ? size.width : undefined,
              height: size.height !== drawn.height ? size.height : undefined,
            }),
          );
        return true;
      },
      setBlockContent: (id, content) => update((lesson) => setBlockContent(lesson, id, content)),
      setBubbleContent: (id, content) => update((lesson) => setBubbleContent(lesson, id, content)),
      contentRefusal: (kind, id, content) =>
        session.refusal((lesson) =>
          kind === 'block' ? setBlockContent(lesson, id, content) : setBubbleContent(lesson, id, content),
        ),
      setBubbleTitle: (id, title) => update((lesson) => setBubbleTitle(lesson, id, title)),
      closeBubble(id) {
        if (imageJobsRef.current) return;
        update((lesson) => setBubbleOpen(lesson, id, false));
        setSelected((previous) => (previous?.kind === 'bubble' && previous.id === id ? null : previous));
      },
      addAnchorBubble(bubbleId, at) {
        const position = bubblePlaceRef.current(at);
        update((lesson) =>
          addAnchorBubble(lesson, bubbleId, { title: t('Nuovo approfondimento'), body: t('Scrivi qui la tua spiegazione.') }, position),
        );
        select({ kind: 'bubble', id: bubbleId });
      },
      anchors: {
        toggle(bubbleId) {
          toggle(bubbleId);
        },
        hover(bubbleId, element) {
          if (element === null) {
            setHover((previous) => (previous?.bubbleId === bubbleId ? null : previous));
            return;
          }
          const rect = element.getBoundingClientRect();
          setHover({ bubbleId, ...previewPlacement(rect, window.innerWidth) });
        },
        isOpen: (bubbleId) => {
          const bubbles = session.current()?.bubbles;
          return bubbles !== undefined && Object.prototype.hasOwnProperty.call(bubbles, bubbleId) && bubbles[bubbleId]!.open;
        },
        label: () => t('Apri o chiudi approfondimento'),
      },
      clipboard: {
        bubbles: () => session.current()?.bubbles ?? {},
        archiveId: () => session.current()?.archiveId,
      },
      cardMenu: (at, card) => cardMenuRef.current(at, card),
    }),
    [session, select, update, toggle, placeCard],
  );

  // ---- text blocks -------------------------------------------------------------------------

  const cardMenuRef = useRef<(at: { x: number; y: number }, card: CardRef) => void>(() => undefined);
  const bubblePlaceRef = useRef<(at: Point | null) => Point | undefined>(() => undefined);
  const messageRef = useRef<(text: string) => void>(() => undefined);

  /** Applies a block change from the lesson as it is now: refused ones are shown, done ones recorded. */
  const changeBlocks = useCallback(
    (change: (lesson: Workspace) => BlockChange<Workspace>): boolean => {
      const current = session.current();
      if (!current || !editing) return false;
      const result = change(current);
      if (!result.ok) {
        messageRef.current(t(result.message));
        return false;
      }
      update(() => result.lesson);
      history.push(result.step);
      return true;
    },
    [session, editing, update, history],
  );

  /** What the cards on screen cover, in world coordinates, as drawn (text makes blocks grow). */
  const drawnCards = useCallback((): Rect[] => {
    const canvas = canvasRef.current;
    const world = worldRef.current;
    if (!canvas || !world) return [];
    const origin = world.getBoundingClientRect();
    const zoom = viewportRef.current.zoom;
    const rects: Rect[] = [];
    for (const element of world.querySelectorAll<HTMLElement>('.card')) {
      const r = element.getBoundingClientRect();
      // An image's toolbar and a selected card's tools stand above it: keep their room too.
      rects.push({
        x: (r.left - origin.left) / zoom,
        y: (r.top - origin.top) / zoom - TOOLS_ABOVE,
        width: r.width / zoom,
        height: r.height / zoom + TOOLS_ABOVE,
      });
    }
    return rects;
  }, []);

  /**
   * The whole lesson in view: every card, image and open bubble as drawn (with the room their
   * tools take above them), centred in the part of the canvas the toolbars leave, at most 100 %.
   */
  const fitLesson = useCallback(() => {
    const canvas = canvasRef.current;
    if (!canvas || toolRef.current.kind !== 'idle') return;
    const size = { width: canvas.clientWidth, height: canvas.clientHeight };
    commitViewport(fitLessonViewport(boundsOf(drawnCards()), size, overlayInsets(size, overlayRects(canvas))));
  }, [drawnCards, commitViewport]);

  /**
   * Free places for new cards of these sizes, one after another, in the part of the canvas on
   * screen that its floating toolbars leave (as drawn now: they wrap in narrow windows), clear of
   * the cards; the first as close to `near` as there is room. A place found beside a full view is
   * brought into view once the card is there.
   */
  const freePlaces = useCallback(
    (sizes: readonly Size[], near?: Point): Point[] => {
      const canvas = canvasRef.current;
      if (!canvas) return sizes.map(() => near ?? { x: 0, y: 0 });
      const size = { width: canvas.clientWidth, height: canvas.clientHeight };
      const view = visibleWorld(viewportRef.current, size, overlayInsets(size, overlayRects(canvas)));
      const spots = freeSpots(view, sizes, drawnCards(), near);
      const cards = spots.map((spot, index) => ({ x: spot.x, y: spot.y - TOOLS_ABOVE, width: sizes[index]!.width, height: sizes[index]!.height + TOOLS_ABOVE }));
      const away = cards.filter((card) => !contains(view, card));
      if (away.length > 0) {
        const left = Math.min(...away.map((card) => card.x));
        const top = Math.min(...away.map((card) => card.y));
        const outside = {
          x: left,
          y: top,
          width: Math.max(...away.map((card) => card.x + card.width)) - left,
          height: Math.max(...away.map((card) => card.y + card.height)) - top,
        };
        // The view moves only as far as the card needs, so what the user was looking at stays near.
        const shift = nudgeInto(view, outside);
        const zoom = viewportRef.current.zoom;
        requestAnimationFrame(() => {
          const v = viewportRef.current;
          if (toolRef.current.kind === 'idle') commitViewport({ ...v, x: v.x - shift.x * zoom, y: v.y - shift.y * zoom });
        });
      }
      return spots;
    },
    [drawnCards, commitViewport],
  );

  // A new anchor's bubble goes beside the block it is typed in, level with the anchor.
  bubblePlaceRef.current = (at) => {
    const block = at ? document.activeElement?.closest<HTMLElement>('[data-card-id]') : null;
    const near = at && block ? worldAt({ x: block.getBoundingClientRect().right + 40, y: at.y - 40 }) : undefined;
    return freePlaces([NEW_BUBBLE_SIZE], near)[0];
  };

  /** Puts the caret into a block's text once its editor is on screen. */
  const focusBlockText = useCallback((id: string) => {
    let frames = 0;
    const attempt = () => {
      const editable = worldRef.current?.querySelector<HTMLElement>(`[data-card-id="${CSS.escape(id)}"] [contenteditable="true"]`);
      if (editable) {
        editable.focus({ preventScroll: true });
        return;
      }
      frames += 1;
      if (frames < 30) requestAnimationFrame(attempt);
    };
    requestAnimationFrame(attempt);
  }, []);

  /**
   * A new text block: where the user pointed (its header under the pointer), else in free space
   * inside the visible area; selected, with the caret in its text.
   */
  const addBlockAt = useCallback(
    (pointed: Point | null) => {
      if (!canvasRef.current || !session.current()) return;
      const id = newId();
      const position = pointed ? { x: pointed.x - 40, y: pointed.y - 18 } : freePlaces([NEW_CARD_SIZE])[0]!;
      if (!changeBlocks((current) => addBlock(current, newBlock(id, t('Blocco di testo'), position)))) return;
      select({ kind: 'block', id });
      focusBlockText(id);
    },
    [session, changeBlocks, select, focusBlockText, freePlaces],
  );

  const duplicateBlockOf = useCallback(
    (id: string) => {
      const copy = newId();
      // Beside the original where there is room, never over its header.
      const place = (source: { width: number; id: string }, offset: Point): Point => {
        const drawn = worldRef.current?.querySelector<HTMLElement>(`[data-card-id="${CSS.escape(source.id)}"]`);
        const height = drawn ? drawn.offsetHeight : NEW_CARD_SIZE.height;
        return freePlaces([{ width: source.width, height }], offset)[0] ?? offset;
      };
      if (changeBlocks((lesson) => duplicateBlock(lesson, id, copy, newId, place))) select({ kind: 'block', id: copy });
    },
    [changeBlocks, select, freePlaces],
  );

  /** Asks before deleting; the last block is refused at once with its reason. */
  const askDeleteBlock = useCallback(
    (id: string) => {
      const lesson = session.current();
      if (!lesson || !editing) return;
      const refusal = removeBlock(lesson, id, false);
      if (!refusal.ok) {
        messageRef.current(t(refusal.message));
        return;
      }
      setDeleting(id);
    },
    [session, editing],
  );

  const deleteBlock = useCallback(
    (id: string, withBubbles: boolean) => {
      setDeleting(null);
      if (changeBlocks((lesson) => removeBlock(lesson, id, withBubbles))) {
        setSelected((previous) => (previous?.kind === 'block' && previous.id === id ? null : previous));
        canvasRef.current?.focus({ preventScroll: true });
      }
    },
    [changeBlocks],
  );

  // ---- canvas images -----------------------------------------------------------------------

  const selectedImage = selected?.kind === 'image' ? selected.id : null;
  const images = useCanvasImages({
    session,
    editing,
    selectedImage,
    selectImage: (id) => select(id === null ? null : { kind: 'image', id }),
    spots: (sizes, near) => freePlaces(sizes, near),
    canvasRef,
    zoom: () => viewportRef.current.zoom,
    toWorld: (screen) => {
      const rect = canvasRef.current?.getBoundingClientRect() ?? { left: 0, top: 0 };
      return screenToWorld(viewportRef.current, { x: screen.x - rect.left, y: screen.y - rect.top });
    },
    scheduleLines: () => scheduleLines(),
    toggleBubble: (bubbleId) => {
      toggle(bubbleId);
    },
    preview: (bubbleId, element) => actions.anchors.hover(bubbleId, element),
    history,
  });

  messageRef.current = (text) => images.setMessage(text);

  const worldAt = (at: { x: number; y: number }): Point => {
    const rect = canvasRef.current?.getBoundingClientRect() ?? { left: 0, top: 0 };
    return screenToWorld(viewportRef.current, { x: at.x - rect.left, y: at.y - rect.top });
  };

  const newBlockEntry = (at: { x: number; y: number } | null, separatorBefore = false): MenuEntry => ({
    id: 'new-block',
    label: t('Nuovo blocco di testo qui'),
    disabled: !editing,
    separatorBefore,
    run: () => addBlockAt(at ? worldAt(at) : null),
  });

  cardMenuRef.current = (at, card) => {
    select(card);
    const lesson = session.current();
    if (!lesson) return;
    let label = '';
    let entries: MenuEntry[] = [];
    if (card.kind === 'block') {
      const block = lesson.blocks.find((item) => item.id === card.id);
      if (!block) return;
      label = t('Blocco di testo');
      entries = [
        { id: 'edit', label: t('Scrivi nel blocco'), disabled: !editing, run: () => focusBlockText(card.id) },
        { id: 'duplicate', label: t('Duplica blocco'), disabled: !editing, run: () => duplicateBlockOf(card.id) },
        newBlockEntry(at),
        { id: 'delete', label: t('Elimina blocco…'), danger: true, disabled: !editing, separatorBefore: true, run: () => askDeleteBlock(card.id) },
      ];
    } else if (card.kind === 'bubble') {
      label = t('Approfondimento');
      entries = [
        { id: 'close', label: t('Chiudi approfondimento'), disabled: imageJobsRef.current, run: () => actions.closeBubble(card.id) },
        newBlockEntry(at, true),
      ];
    }
    openMenu({ x: at.x, y: at.y, label, entries, returnFocus: document.activeElement as HTMLElement | null });
  };

  const imageMenu = (event: React.MouseEvent, id: string) => {
    const image = images.actions;
    select({ kind: 'image', id });
    menuFromEvent(event, t('Immagine'), [
      { id: 'copy', label: t('Copia'), run: () => image.copy(id) },
      { id: 'duplicate', label: t('Duplica'), disabled: !editing, run: () => image.duplicate(id) },
      { id: 'forward', label: t('Porta davanti alle altre immagini'), disabled: !editing, separatorBefore: true, run: () => image.forward(id) },
      { id: 'backward', label: t('Porta dietro alle altre immagini'), disabled: !editing, run: () => image.backward(id) },
      { id: 'delete', label: t('Elimina immagine'), danger: true, disabled: !editing, separatorBefore: true, run: () => image.remove(id) },
    ]);
  };

  const backgroundMenu = (event: React.MouseEvent) => {
    const at = { x: event.clientX, y: event.clientY };
    menuFromEvent(event, t('Canvas della lezione'), [
      newBlockEntry(at),
      { id: 'paste-image', label: t('Incolla immagine'), disabled: !editing, run: () => pasteFromSystem(images.clipboard, worldAt(at)) },
      { id: 'insert-image', label: t('Inserisci immagine'), disabled: !editing, run: () => images.pick(worldAt(at)) },
      { id: 'reset-view', label: t('Ripristina vista'), separatorBefore: true, run: () => commitViewport(HOME) },
      { id: 'fit-lesson', label: t('Adatta alla lezione'), shortcut: keysText('Ctrl', '0'), run: fitLesson },
      { id: 'actual-size', label: t('Zoom al 100%'), shortcut: keysText('Ctrl', '1'), run: showActualSize },
      {
        id: 'lines',
        label: t(workspace.showLines ? 'Nascondi linee' : 'Mostra linee'),
        run: () => update((current) => setShowLines(current, !current.showLines)),
      },
    ]);
  };

  // The page's view shortcuts (Ctrl+0, Ctrl+1, Ctrl+plus, Ctrl+minus) act on the canvas on screen.
  const viewCommands = useRef({ fit: fitLesson, actual: showActualSize, zoom: zoomButton });
  viewCommands.current = { fit: fitLesson, actual: showActualSize, zoom: zoomButton };
  useEffect(
    () =>
      registerCommands({
        fit: () => viewCommands.current.fit(),
        'actual-size': () => viewCommands.current.actual(),
        'zoom-in': () => viewCommands.current.zoom('in'),
        'zoom-out': () => viewCommands.current.zoom('out'),
      }),
    [],
  );

  const imageController = images.controller;
  useEffect(
    () => registerCanvasUndo({ undo: () => imageController.undo(), redo: () => imageController.redo() }),
    [imageController],
  );

  // ---- connection lines --------------------------------------------------------------------

  const liveCardOf = (card: CardRef): LiveCard | null => {
    if (tool.kind === 'translating' && sameCard(tool.card, card)) {
      const item = card.kind === 'block' ? workspace.blocks.find((block) => block.id === card.id) : workspace.bubbles[card.id];
      if (!item) return null;
      return { x: tool.current.x, y: tool.current.y, width: item.width, height: item.height };
    }
    if (tool.kind === 'resizing' && sameCard(tool.card, card)) {
      const item = card.kind === 'block' ? workspace.blocks.find((block) => block.id === card.id) : workspace.bubbles[card.id];
      if (!item) return null;
      return {
        x: item.position.x,
        y: item.position.y,
        width: tool.current.width,
        height: tool.axes === 'width' && card.kind === 'block' ? item.height : tool.current.height,
      };
    }
    return null;
  };

  const bubblesForLines = useRef<Record<string, Bubble>>(workspace.bubbles);
  bubblesForLines.current =
    tool.kind === 'translating' && tool.card.kind === 'bubble' && workspace.bubbles[tool.card.id]
      ? { ...workspace.bubbles, [tool.card.id]: { ...workspace.bubbles[tool.card.id]!, position: tool.current } }
      : workspace.bubbles;

  const frame = useRef(0);
  const scheduleLines = useCallback(() => {
    if (frame.current !== 0) return;
    frame.current = requestAnimationFrame(() => {
      frame.current = 0;
      const world = worldRef.current;
      if (!world) return;
      const origin = world.getBoundingClientRect();
      const anchors: RenderedAnchor[] = [];
      for (const element of world.querySelectorAll<HTMLElement>('[data-anchor-id][data-bubble-id]')) {
        const rect = element.getBoundingClientRect();
        if (rect.width === 0 && rect.height === 0) continue;
        anchors.push({ key: element.dataset.anchorId ?? '', bubbleId: element.dataset.bubbleId ?? '', rect });
      }
      const next = computeLines(anchors, bubblesForLines.current, { x: origin.left, y: origin.top }, viewportRef.current.zoom);
      setLines((previous) => (sameLines(previous, next) ? previous : next));
    });
  }, []);

  useEffect(() => () => cancelAnimationFrame(frame.current), []);

  // Anchors live inside the editors' own DOM: their expanded state and label follow the lesson.
  useLayoutEffect(() => {
    const world = worldRef.current;
    if (!world) return;
    const label = t('Apri o chiudi approfondimento');
    for (const element of world.querySelectorAll<HTMLElement>('.inline-anchor[data-bubble-id]')) {
      const bubble = workspace.bubbles[element.dataset.bubbleId ?? ''];
      const open = bubble !== undefined && Object.prototype.hasOwnProperty.call(workspace.bubbles, bubble.id) && bubble.open;
      if (element.getAttribute('aria-expanded') !== String(open)) element.setAttribute('aria-expanded', String(open));
      if (element.getAttribute('aria-label') !== label) element.setAttribute('aria-label', label);
    }
    scheduleLines();
  });

  useEffect(() => {
    const world = worldRef.current;
    const canvas = canvasRef.current;
    if (!world || !canvas) return;
    const resizes = new ResizeObserver(scheduleLines);
    resizes.observe(canvas);
    const watchCards = () => {
      for (const element of world.querySelectorAll('.card, .rich-text')) resizes.observe(element);
    };
    watchCards();
    const mutations = new MutationObserver(() => {
      watchCards();
      scheduleLines();
    });
    mutations.observe(world, { childList: true, subtree: true, characterData: true });
    window.addEventListener('resize', scheduleLines);
    const fonts = document.fonts;
    void fonts?.ready.then(scheduleLines);
    fonts?.addEventListener?.('loadingdone', scheduleLines);
    return () => {
      resizes.disconnect();
      mutations.disconnect();
      window.removeEventListener('resize', scheduleLines);
      fonts?.removeEventListener?.('loadingdone', scheduleLines);
    };
  }, [scheduleLines]);

  // ---- rendering ---------------------------------------------------------------------------

  const counts = useMemo(() => anchorCounts(workspace), [workspace]);
  const nodes = workspace.navigation?.nodes;
  const lessonPath = useMemo(() => lessonFolders(nodes ?? [], lessonId), [nodes, lessonId]) ?? t('Il mio quaderno');
  const grid = gridGeometry(viewport);
  const hoverBubble =
    hover !== null && Object.prototype.hasOwnProperty.call(workspace.bubbles, hover.bubbleId) ? workspace.bubbles[hover.bubbleId]! : null;
  const openBubbles = Object.values(workspace.bubbles).filter((bubble) => bubble.open);

  return (
    <div className="lesson-view">
      <LessonHeaderView
        title={workspace.title}
        path={lessonPath}
        editing={editing}
        rename={async (title) => {
          await session.run((current) => renameActiveLesson(current, title, new Date().toISOString()), { persist: false });
        }}
      />
      <div
        ref={canvasRef}
        className={`canvas${tool.kind === 'panning' ? ' panning' : ''}`}
        tabIndex={0}
        role="region"
        aria-label={t('Canvas della lezione')}
        data-zoom={viewport.zoom}
        style={{
          backgroundSize: `${grid.size}px ${grid.size}px`,
          backgroundPosition: `${grid.offsetX}px ${grid.offsetY}px`,
        }}
        onPointerDown={onBackgroundDown}
        onKeyDown={(event) => {
          if (!event.defaultPrevented && images.keyDown(event)) return;
          // Only the canvas itself (or its clipboard sink, which holds the canvas's focus): keys
          // inside cards and controls are theirs.
          const own = event.target === event.currentTarget || (event.target as Element).hasAttribute?.('data-clipboard-sink');
          if (!own || event.ctrlKey || event.metaKey || event.altKey) return;
          const canvas = canvasRef.current;
          if (!canvas || toolRef.current.kind !== 'idle') return;
          const next = keyViewport(viewportRef.current, event.key, event.shiftKey, { x: canvas.clientWidth / 2, y: canvas.clientHeight / 2 });
          if (!next) return;
          event.preventDefault();
          commitViewport(next);
        }}
        onPointerMove={onPointerMove}
        onContextMenu={(event) => {
          if (event.defaultPrevented) return;
          const target = event.target as Element;
          const imageCard = target.closest<HTMLElement>('[data-image-card]');
          if (imageCard) {
            imageMenu(event, imageCard.dataset.imageCard ?? '');
            return;
          }
          // Anything else not of the background (text, fields, the toolbars) keeps its own menu.
          if (target.closest(NOT_BACKGROUND) && target !== canvasRef.current && !target.hasAttribute('data-clipboard-sink')) return;
          backgroundMenu(event);
        }}
        onDoubleClick={(event) => {
          if (!editing || event.button !== 0 || (event.target as Element).closest(NOT_BACKGROUND)) return;
          event.preventDefault();
          addBlockAt(worldAt({ x: event.clientX, y: event.clientY }));
        }}
        onScroll={(event) => {
          // The frame never scrolls: the browser scrolls it to show a focused item outside the
          // view (Tab, Shift+Tab), which would carry the toolbars and overlays with it. The same
          // move is made with the viewport instead, which is what panning is.
          const frame = event.currentTarget;
          const dx = frame.scrollLeft;
          const dy = frame.scrollTop;
          if (dx === 0 && dy === 0) return;
          frame.scrollLeft = 0;
          frame.scrollTop = 0;
          if (toolRef.current.kind !== 'idle') return;
          const v = viewportRef.current;
          commitViewport({ ...v, x: v.x - dx, y: v.y - dy });
        }}
        onDragOver={images.dragOver}
        onFocus={images.focus}
        onCopy={images.copyEvent}
        onPaste={images.pasteEvent}
        onDrop={images.drop}
        onPointerUp={(event) => finish(event, true)}
        onPointerCancel={(event) => finish(event, false)}
        onLostPointerCapture={(event) => finish(event, true)}
      >
        <div className="canvas-caption canvas-overlay" aria-hidden="true">
          <strong>{t('IL TUO CANVAS')}</strong>
          <span>{t('Trascina lo sfondo per muoverti · Rotella per zoomare')}</span>
        </div>
        <div
          ref={worldRef}
          className="world"
          style={{ transform: `translate(${viewport.x}px, ${viewport.y}px) scale(${viewport.zoom})` }}
        >
          {workspace.blocks.map((block) => (
            <BlockCardView
              key={block.id}
              block={block}
              selected={selected?.kind === 'block' && selected.id === block.id}
              editing={editing}
              live={liveCardOf({ kind: 'block', id: block.id })}
              actions={actions}
            />
          ))}
          {openBubbles.map((bubble) => (
            <BubbleCardView
              key={bubble.id}
              bubble={bubble}
              anchored={counts.has(bubble.id)}
              selected={selected?.kind === 'bubble' && selected.id === bubble.id}
              editing={editing}
              imageJobs={imageJobs}
              live={liveCardOf({ kind: 'bubble', id: bubble.id })}
              actions={actions}
            />
          ))}
          <ToolsLayer.Provider value={toolsLayer}>
            <ImageCardsView workspace={workspace} selectedImage={selectedImage} editing={editing} actions={images.actions} />
          </ToolsLayer.Provider>
          {workspace.showLines && (
            <svg className="lines" aria-hidden="true" data-count={lines.length}>
              {lines.map((line) => (
                <g key={line.key} data-bubble-id={line.bubbleId}>
                  <path d={curvePath(line.from, line.to)} />
                  <circle cx={line.to.x} cy={line.to.y} r={3.5} />
                </g>
              ))}
            </svg>
          )}
          <div ref={setToolsLayer} className="tools-layer" />
        </div>
        <div className="canvas-hint canvas-overlay">
          <span className="anchor-dot" aria-hidden="true">
            ●
          </span>
          <span>{t('Fai clic su un punto nel testo per aprire il suo approfondimento.')}</span>
        </div>
        <div className="zoom-controls canvas-overlay" role="group">
          <button
            type="button"
            className="secondary lines-toggle"
            aria-pressed={workspace.showLines}
            onClick={() => update((current) => setShowLines(current, !current.showLines))}
          >
            {t(workspace.showLines ? 'Nascondi linee' : 'Mostra linee')}
          </button>
          <span className="zoom-divider" aria-hidden="true" />
          <button
            type="button"
            className="icon-button"
            aria-label={t('Riduci zoom')}
            aria-keyshortcuts="Control+-"
            title={`${t('Riduci zoom')} · ${keysText('Ctrl', '-')}`}
            onClick={() => zoomButton('out')}
          >
            −
          </button>
          <span className="zoom-value">{zoomPercent(viewport)}%</span>
          <button
            type="button"
            className="icon-button"
            aria-label={t('Aumenta zoom')}
            aria-keyshortcuts="Control++"
            title={`${t('Aumenta zoom')} · ${keysText('Ctrl', '+')}`}
            onClick={() => zoomButton('in')}
          >
            +
          </button>
          <button
            type="button"
            className="icon-button"
            aria-label={t('Adatta alla lezione')}
            aria-keyshortcuts="Control+0"
            title={`${t('Adatta alla lezione')} · ${keysText('Ctrl', '0')}`}
            onClick={fitLesson}
          >
            {/* Four corners around the lesson. */}
            <svg className="glyph" viewBox="0 0 16 16" width="15" height="15" aria-hidden="true">
              <path d="M2 6V2h4M10 2h4v4M14 10v4h-4M6 14H2v-4" />
              <rect x="5.5" y="5.5" width="5" height="5" rx="1" />
            </svg>
          </button>
          <button type="button" className="icon-button" aria-label={t('Ripristina vista')} title={t('Ripristina vista')} onClick={() => commitViewport(HOME)}>
            {/* ⌖ drawn, since few interface fonts carry the glyph. */}
            <svg className="glyph" viewBox="0 0 16 16" width="15" height="15" aria-hidden="true">
              <circle cx="8" cy="8" r="4.5" />
              <path d="M8 1v4M8 11v4M1 8h4M11 8h4" />
            </svg>
          </button>
        </div>
        <ImageToolsView
          parts={images}
          editing={editing}
          extra={
            <button
              type="button"
              className="secondary block-add"
              title={t('Nuovo blocco di testo: anche con un doppio clic sul canvas')}
              disabled={!editing}
              onClick={() => addBlockAt(null)}
            >
              {t('Nuovo blocco di testo')}
            </button>
          }
        />
        <CanvasSinkView parts={images} />
        <div className="canvas-overlay recovery-overlay">
          <RecoveryPanelView
            lesson={workspace}
            counts={counts}
            open={(bubbleId) => {
              update((current) => setBubbleOpen(current, bubbleId, true));
              select({ kind: 'bubble', id: bubbleId });
            }}
            verify={(bubbleId) => update((current) => clearRecovered(current, bubbleId))}
          />
        </div>
      </div>
      {deleting !== null && (
        <BlockDeleteDialog
          lesson={workspace}
          blockId={deleting}
          onCancel={() => {
            setDeleting(null);
            canvasRef.current?.focus({ preventScroll: true });
          }}
          onDelete={(withBubbles) => deleteBlock(deleting, withBubbles)}
        />
      )}
      {hover !== null && hoverBubble !== null && (
        <div className="hover-preview" role="tooltip" style={{ left: hover.x, top: hover.y }}>
          <span className="preview-kind">{t(previewKind(hoverBubble.open))}</span>
          <strong>{hoverBubble.title}</strong>
          <span className="preview-text">{previewText(hoverBubble.content)}</span>
        </div>
      )}
    </div>
  );
}
