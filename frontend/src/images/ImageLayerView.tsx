// The canvas's images: the cards inside the world layer, the image tools ("Inserisci immagine",
// undo and redo, collapsing behind "⋯" in narrow windows), the canvas keys for image undo and
// deletion, and file drops. `useCanvasImages` wires them to the canvas that mounts them.
import './images.css';
import { memo, useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore, type ReactNode, type RefObject } from 'react';
import type { AssetMeta, Point, Workspace } from '../notebook/types';
import type { NotebookSession } from '../shell/session';
import { translate as t } from '../i18n/i18n';
import { useLanguage } from '../ui/hooks';
import { maybeMedia } from '../media/media';
import { mediaJobsOf, type MediaJobs } from '../media/mediaJobs';
import { DESKTOP_ONLY } from '../media/assetClient';
import { MediaFeedbackView } from '../media/MediaFeedbackView';
import { ClipboardSinkView, focusSink } from '../media/ClipboardSinkView';
import {
  browserClipboardWriter,
  canvasPaste,
  copyButton,
  copyToSystem,
  encodeCopy,
  focusPlace,
  insertFromFile,
  nativePaste,
  pasteFromSystem,
  writeCopyData,
  type CanvasClipboardContext,
} from '../media/canvasClipboard';
import { invoke, isNative } from '../bridge/native';
import { checkLesson } from '../notebook/check';
import { CanvasImages } from './controller';
import type { CanvasHistory } from '../canvas/history';
import type { Size } from '../canvas/placement';
import { ImageCardView, type BubbleChoice, type ImageActions } from './ImageCardView';
import { canvasKeyCommand, dropEffect, hasFiles, isEditableTarget } from './keys';
import { findImage } from './operations';
import { NarrowToolsView } from './NarrowToolsView';

export interface CanvasImagesOptions {
  session: NotebookSession;
  editing: boolean;
  /** The id of the selected image, if an image is selected. */
  selectedImage: string | null;
  selectImage(id: string | null): void;
  /** Free places in the visible canvas for new cards of these sizes (world); the first closest to `near`. */
  spots(sizes: readonly Size[], near?: Point): Point[];
  canvasRef: RefObject<HTMLElement | null>;
  zoom(): number;
  /** Converts a screen point into world coordinates. */
  toWorld(screen: Point): Point;
  scheduleLines(): void;
  toggleBubble(bubbleId: string): void;
  preview(bubbleId: string, element: HTMLElement | null): void;
  /** The canvas's one history, which the cards record into as well. */
  history: CanvasHistory;
}

export interface CanvasImagesParts {
  controller: CanvasImages;
  jobs: MediaJobs;
  clipboard: CanvasClipboardContext;
  sinkRef: RefObject<HTMLDivElement | null>;
  /** The canvas itself took the focus: it goes on to the clipboard sink. */
  focus(event: React.FocusEvent<HTMLElement>): void;
  /** Copy and paste events on the canvas outside editable fields. */
  copyEvent(event: React.ClipboardEvent<HTMLElement>): void;
  pasteEvent(event: React.ClipboardEvent<HTMLElement>): void;
  /** The sink's own commands. */
  sinkCopy(data: DataTransfer | null): boolean;
  sinkPaste(data: DataTransfer | null): boolean;
  /** Shown after refusals; cleared by the next successful action. */
  message: string | null;
  setMessage(message: string | null): void;
  actions: ImageActions;
  /** Keys on the canvas (outside editable fields): returns whether the key was used. */
  keyDown(event: React.KeyboardEvent<HTMLElement>): boolean;
  dragOver(event: React.DragEvent<HTMLElement>): void;
  drop(event: React.DragEvent<HTMLElement>): void;
  /** Opens the file dialog; the images go at `at` (world) when the user pointed at a place. */
  pick(at?: Point | null): void;
  fileInput: ReactNode;
}

export function useCanvasImages(options: CanvasImagesOptions): CanvasImagesParts {
  const { session } = options;
  const latest = useRef(options);
  latest.current = options;
  const [message, setMessage] = useState<string | null>(null);
  const jobs = useMemo(() => mediaJobsOf(session), [session]);
  const sinkRef = useRef<HTMLDivElement>(null);

  const controller = useMemo(
    () =>
      new CanvasImages(
        {
          current: () => session.current(),
          update: (change) => session.update(change),
          track: (run, cancel) => jobs.run(run, cancel),
        },
        {
          editing: () => latest.current.editing,
          blocked: () => {
            const state = session.snapshot();
            return state.busy || state.exit.phase !== 'idle';
          },
        },
        {
          select: (id) => latest.current.selectImage(id),
          spots: (sizes, near) => latest.current.spots(sizes, near),
          feedback: (text) => setMessage(text),
          importer: () => maybeMedia()?.client ?? null,
        },
        options.history,
      ),
    // The history lives as long as the canvas, as the controller does.
    // eslint-disable-next-line react-hooks/exhaustive-deps -- a new history would drop the canvas's undo steps
    [session, jobs],
  );

  const clipboard = useMemo<CanvasClipboardContext>(
    () => ({
      native: isNative(),
      client: {
        fromClipboard: (requestId) => media().fromClipboard(requestId),
        fromFile: (requestId) => media().fromFile(requestId),
        cancelClipboard: (requestId) => media().cancelClipboard(requestId),
        copy: (hash, canvasData) => media().copy(hash, canvasData),
      },
      jobs,
      archiveId: () => session.current()?.archiveId,
      loaded: () => session.current() !== null,
      editing: () => latest.current.editing,
      busy: () => session.snapshot().busy,
      closeIdle: () => session.snapshot().exit.phase === 'idle',
      addImage: (meta, at) => controller.place([meta], at),
      addCopy: (image) =>
        controller.paste(image, (lesson) => {
          checkLesson(lesson, lesson.archiveId, lesson.assets);
        }),
      importFiles: (files) => {
        controller.importFiles(files, null);
      },
      showMessage: (text) => setMessage(text),
      standardPaste: async () => {
        await invoke('native_standard_paste');
      },
      writeBrowserClipboard: browserClipboardWriter(),
    }),
    [session, jobs, controller],
  );

  useEffect(() => controller.noteSelection(options.selectedImage), [controller, options.selectedImage]);

  const actions = useMemo<ImageActions>(
    () => ({
      select: (id) => latest.current.selectImage(id),
      zoom: () => latest.current.zoom(),
      commitMove: (id, position) => controller.moveTo(id, position),
      commitWidth: (id, width) => controller.resize(id, width),
      moved: () => latest.current.scheduleLines(),
      focusCanvas: () => {
        const canvas = latest.current.canvasRef.current;
        const active = document.activeElement;
        if (!canvas || active === canvas || (active instanceof Element && active.closest('[data-clipboard-sink]'))) return;
        canvas.focus({ preventScroll: true });
      },
      toggleBubble: (bubbleId) => latest.current.toggleBubble(bubbleId),
      preview: (bubbleId, element) => latest.current.preview(bubbleId, element),
      copy: (id) => {
        const lesson = session.current();
        const image = lesson ? findImage(lesson, id) : undefined;
        if (!lesson || !image) return;
        const mime = lesson.assets && Object.prototype.hasOwnProperty.call(lesson.assets, image.assetId) ? lesson.assets[image.assetId]!.mime : undefined;
        void copyButton(clipboard, image, mime, async () => {
          const read = await media().read(image.assetId);
          return new Blob([read.bytes.slice().buffer], { type: read.mime });
        });
      },
      duplicate: (id) => controller.duplicate(id),
      forward: (id) => controller.forward(id),
      backward: (id) => controller.backward(id),
      remove: (id) => controller.remove(id),
      addAnchor: (id, point, target) => controller.addAnchor(id, point, target),
      removeAnchor: (id, anchorId) => controller.removeAnchor(id, anchorId),
    }),
    [controller, clipboard, session],
  );

  // The native paste shortcut: an image for the canvas, the ordinary paste for any other field.
  useEffect(() => {
    const onNativePaste = (event: Event) => {
      event.preventDefault();
      const canvas = latest.current.canvasRef.current;
      const place = focusPlace<HTMLElement>(document.activeElement as HTMLElement | null, canvas, sinkRef.current);
      nativePaste(clipboard, place);
    };
    window.addEventListener('velmora-native-paste', onNativePaste);
    return () => window.removeEventListener('velmora-native-paste', onNativePaste);
  }, [clipboard]);

  /** The copy of the selected image: the object, its HTML form and text; in the application also the system clipboard. */
  const copySelected = useCallback(
    (data: DataTransfer | null): boolean => {
      const id = latest.current.selectedImage;
      const lesson = session.current();
      const image = id !== null && lesson ? findImage(lesson, id) : undefined;
      const archiveId = lesson?.archiveId;
      if (!image || archiveId === undefined || !data) return false;
      writeCopyData(data, encodeCopy(archiveId, image));
      if (clipboard.native) copyToSystem(clipboard, image);
      return true;
    },
    [session, clipboard],
  );

  const input = useRef<HTMLInputElement>(null);
  const pickAt = useRef<Point | null>(null);
  const fileInput = (
    <input
      ref={input}
      type="file"
      className="image-file-input"
      accept="image/png,image/jpeg"
      multiple
      hidden
      aria-label={t('File immagini canvas')}
      onChange={(event) => {
        const files = [...(event.currentTarget.files ?? [])];
        event.currentTarget.value = '';
        const at = pickAt.current;
        pickAt.current = null;
        whenIdle(session, () => controller.importFiles(files, at));
      }}
    />
  );

  const keyDown = useCallback(
    (event: React.KeyboardEvent<HTMLElement>) => {
      const command = canvasKeyCommand(event.nativeEvent, latest.current.selectedImage !== null);
      if (command === null || !latest.current.editing) return false;
      event.preventDefault();
      if (command === 'undo') controller.undo();
      else if (command === 'redo') controller.redo();
      else if (latest.current.selectedImage !== null) controller.remove(latest.current.selectedImage);
      return true;
    },
    [controller],
  );

  const dragOver = useCallback((event: React.DragEvent<HTMLElement>) => {
    const effect = dropEffect(event.dataTransfer.types, event.target as Element, latest.current.editing);
    if (effect === null) return;
    event.preventDefault();
    event.dataTransfer.dropEffect = effect;
  }, []);

  const drop = useCallback(
    (event: React.DragEvent<HTMLElement>) => {
      if (!hasFiles(event.dataTransfer.types) || dropEffect(event.dataTransfer.types, event.target as Element, true) === null) return;
      event.preventDefault();
      if (!latest.current.editing) return;
      const files = [...event.dataTransfer.files];
      controller.importFiles(files, latest.current.toWorld({ x: event.clientX, y: event.clientY }));
    },
    [controller],
  );

  return {
    controller,
    jobs,
    clipboard,
    sinkRef,
    focus: (event) => {
      if (event.target === event.currentTarget) focusSink(sinkRef.current);
    },
    copyEvent: (event) => {
      if (event.defaultPrevented || isEditableTarget(event.target)) return;
      if (copySelected(event.clipboardData)) event.preventDefault();
    },
    pasteEvent: (event) => {
      if (event.defaultPrevented || isEditableTarget(event.target)) return;
      if (canvasPaste(clipboard, event.clipboardData)) event.preventDefault();
    },
    sinkCopy: copySelected,
    sinkPaste: (data) => canvasPaste(clipboard, data),
    message,
    setMessage,
    actions,
    keyDown,
    dragOver,
    drop,
    // In the application the native dialog chooses the file and the native side imports it; the
    // page's own chooser serves the browser preview.
    pick: (at = null) => {
      if (clipboard.native) {
        insertFromFile(clipboard, at);
        return;
      }
      pickAt.current = at;
      input.current?.click();
    },
    fileInput,
  };
}

/**
 * Runs `task` once the notebook is not busy. A file chosen in a dialog arrives whenever the user
 * is done, maybe while an automatic backup check runs, when an import would be refused; the
 * chosen file must not be dropped for that.
 */
function whenIdle(session: NotebookSession, task: () => void): void {
  if (!session.snapshot().busy) {
    task();
    return;
  }
  const stop = session.subscribe(() => {
    if (session.snapshot().busy) return;
    stop();
    task();
  });
}

interface CardsProps {
  workspace: Workspace;
  selectedImage: string | null;
  editing: boolean;
  actions: ImageActions;
}

const NO_BUBBLES: readonly BubbleChoice[] = [];

/** Every canvas image of the lesson, each re-rendered only when its own data changes. */
export const ImageCardsView = memo(function ImageCardsView({ workspace, selectedImage, editing, actions }: CardsProps) {
  const images = workspace.images ?? [];
  const bubbles = workspace.bubbles;
  const assets = workspace.assets;
  const choices = useMemo<BubbleChoice[]>(
    () => Object.values(bubbles).map((bubble) => ({ id: bubble.id, title: bubble.title })),
    [bubbles],
  );
  return (
    <>
      {images.map((image) => {
        const asset = assets && Object.prototype.hasOwnProperty.call(assets, image.assetId) ? (assets[image.assetId] as AssetMeta) : undefined;
        const openAnchors = image.anchors
          .map((anchor) => (Object.prototype.hasOwnProperty.call(bubbles, anchor.bubbleId) && bubbles[anchor.bubbleId]!.open ? '1' : '0'))
          .join('');
        const selected = image.id === selectedImage;
        return (
          <ImageCardView
            key={image.id}
            image={image}
            asset={asset}
            selected={selected}
            editing={editing}
            openAnchors={openAnchors}
            bubbles={selected ? choices : NO_BUBBLES}
            actions={actions}
          />
        );
      })}
    </>
  );
});

function media() {
  const installed = maybeMedia();
  if (!installed) throw DESKTOP_ONLY;
  return installed.client;
}

interface ToolsProps {
  parts: CanvasImagesParts;
  editing: boolean;
  /** Further canvas tools (the paste button) placed with the image tools. */
  extra?: ReactNode;
}

/** "Inserisci immagine", "Annulla immagine" and "Ripristina immagine canvas", and the message line. */
export function ImageToolsView({ parts, editing, extra }: ToolsProps) {
  useLanguage();
  const { controller } = parts;
  useSyncExternalStore(
    (listener) => controller.history.subscribe(listener),
    () => controller.history.depth.past * 1000 + controller.history.depth.future,
  );
  // Image jobs still running or failed and not given up.
  const jobCount = useSyncExternalStore(
    (listener) => parts.jobs.subscribe(listener),
    () => parts.jobs.count,
  );
  const busy = jobCount > 0;
  const tools = (inMenu: boolean) => (
    <>
      {extra}
      <button
        type="button"
        className="secondary image-paste"
        title={t('Incolla immagine dal sistema')}
        disabled={!editing || busy}
        onClick={() => pasteFromSystem(parts.clipboard)}
      >
        {t('Incolla immagine')}
      </button>
      <button
        type="button"
        className="secondary image-insert"
        title={t('Inserisci un’immagine PNG o JPEG da file')}
        disabled={!editing || busy}
        onClick={() => parts.pick()}
      >
        {t('Inserisci immagine')}
      </button>
      <button
        type="button"
        className="icon-button image-undo"
        aria-label={t('Annulla immagine')}
        title={t('Annulla immagine')}
        disabled={!editing || !controller.history.canUndo}
        onClick={() => controller.undo()}
      >
        ↶{inMenu && <span className="tool-label">{t('Annulla immagine')}</span>}
      </button>
      <button
        type="button"
        className="icon-button image-redo"
        aria-label={t('Ripristina immagine canvas')}
        title={t('Ripristina immagine canvas')}
        disabled={!editing || !controller.history.canRedo}
        onClick={() => controller.redo()}
      >
        ↷{inMenu && <span className="tool-label">{t('Ripristina immagine canvas')}</span>}
      </button>
    </>
  );
  return (
    <div className="canvas-overlay image-tools">
      <NarrowToolsView>{tools}</NarrowToolsView>
      {parts.fileInput}
      <MediaFeedbackView jobs={parts.jobs} message={parts.message} onClose={() => parts.setMessage(null)} />
    </div>
  );
}

/** The canvas's clipboard sink, handing the system's copy, paste, undo and redo to the images. */
export function CanvasSinkView({ parts }: { parts: CanvasImagesParts }) {
  return (
    <ClipboardSinkView
      sinkRef={parts.sinkRef}
      onCopy={parts.sinkCopy}
      onPaste={parts.sinkPaste}
      onUndo={() => parts.controller.undo()}
      onRedo={() => parts.controller.redo()}
    />
  );
}
