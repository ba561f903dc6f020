// One rich-text editor (a text block's or a bubble's) with its toolbar, link form and paste
// message line. The editor owns its document while the user types; every change is emitted as
// JSON, and a document changed from outside replaces the editor's content without an echo.
import { Fragment as Keyed, memo, useContext, useEffect, useRef, useState, type CSSProperties } from 'react';
import { Editor, type JSONContent } from '@tiptap/core';
import { Fragment, Slice } from '@tiptap/pm/model';
import { closeHistory } from '@tiptap/pm/history';
import { Plugin, PluginKey } from '@tiptap/pm/state';
import type { Node as ProseMirrorNode, Schema } from '@tiptap/pm/model';
import type { Bubble, RichNode } from '../notebook/types';
import { storedForm } from './storedForm';
import { enqueueMount } from './mountQueue';
import { renderStaticText } from './staticText';
import { newId } from '../notebook/ids';
import { translate as t } from '../i18n/i18n';
import { display } from '../i18n';
import { highlightWords } from './highlight';
import { editorExtensions, highlightKey, type AnchorHooks, type EditorKind } from './extensions';
import { managedImageNodeView } from './ManagedImageView';
import { BubbleMediaContext } from '../media/mediaContext';
import { bubblePasteKind } from './bubblePaste';
import { startBubblePaste } from './bubbleImagePaste';
import { CANCEL as CANCEL_IMPORT, RETRY as RETRY_IMPORT } from '../media/MediaFeedbackView';
import { htmlHasAnchors, renewPastedAnchors, snapshotAnchors } from './anchors';
import { decideLink } from './links';
import { FORMAT_TOOLS, isApplied, toggle } from './formatTools';
import { markStart } from '../shell/startMarks';
import { fitNodes, roomAt } from './pasteFit';
import { CHARACTERS_DROPPED, storableText } from './pasteText';
import { LESSON_TOO_LARGE, MAX_DEPTH, MAX_LESSON_BYTES } from '../notebook/limits';
import { utf8Length } from '../notebook/json';

export const NESTED_ANCHORS_REFUSED =
  'Il testo contiene ancoraggi. Incollalo nel blocco della lezione: gli approfondimenti non supportano ancoraggi annidati.';
export const PLACEHOLDER_BLOCK = 'Scrivi qui il testo…';
export const PLACEHOLDER_BUBBLE = 'Scrivi qui l’approfondimento…';
export const IMAGE_IN_BLOCK_REFUSED = 'Seleziona il canvas o una bollicina per incollare immagini.';
export const PASTE_FLATTENED =
  'Il testo incollato era annidato troppo in profondità: i livelli più interni sono diventati paragrafi, nello stesso ordine.';

/** What the editor reads from the lesson at the moment of a copy or paste. */
export interface ClipboardContext {
  bubbles(): Readonly<Record<string, Bubble>>;
  archiveId(): string | undefined;
}

interface Props {
  kind: EditorKind;
  content: RichNode;
  /** The editable surface's accessible name. */
  label: string;
  editable: boolean;
  onChange(content: RichNode): void;
  anchors?: AnchorHooks;
  clipboard?: ClipboardContext;
  /**
   * Called with the new bubble id just before an anchor pointing to it is inserted, and where on
   * screen the anchor goes (the caret's place).
   */
  onInsertAnchor?(bubbleId: string, at: { x: number; y: number } | null): void;
  /**
   * Why the lesson could not take this content (in words the user reads), or null. A change the
   * lesson refuses never enters the editor: typing, pastes and undo alike.
   */
  admit?(content: RichNode): string | null;
}

const admissionKey = new PluginKey('velmora-admission');

/** Whether a paste is larger than any lesson may be: refused before it is even parsed. */
function oversizedPaste(data: DataTransfer | null): boolean {
  if (!data) return false;
  for (const type of ['text/plain', 'text/html']) {
    const text = data.getData(type);
    // Each UTF-16 unit takes one to three bytes: only texts that may be too large are measured.
    if (text.length * 3 >= MAX_LESSON_BYTES && utf8Length(text) >= MAX_LESSON_BYTES) return true;
  }
  return false;
}

function imageFiles(event: ClipboardEvent): boolean {
  const items = event.clipboardData?.items;
  if (!items) return false;
  return Array.from(items).some((item) => item.kind === 'file' && item.type.startsWith('image/'));
}

interface ToolbarState {
  /** Whether each format of FORMAT_TOOLS applies where the cursor is, in the same order. */
  formats: readonly boolean[];
  link: boolean;
  undo: boolean;
  redo: boolean;
}

function toolbarState(editor: Editor): ToolbarState {
  // Formats show as active only where the cursor is: an unfocused editor's default selection
  // would light up whatever its first word happens to be.
  const focused = editor.isFocused;
  return {
    formats: FORMAT_TOOLS.map((tool) => focused && isApplied(editor, tool)),
    link: focused && editor.isActive('link'),
    undo: editor.can().undo(),
    redo: editor.can().redo(),
  };
}

/** Before its editor exists a text shows the toolbar with nothing active. */
const NO_TOOLS: ToolbarState = {
  formats: FORMAT_TOOLS.map(() => false),
  link: false,
  undo: false,
  redo: false,
};

function sameToolbar(a: ToolbarState, b: ToolbarState): boolean {
  return (
    a.link === b.link &&
    a.undo === b.undo &&
    a.redo === b.redo &&
    a.formats.every((applied, index) => applied === b.formats[index])
  );
}

export const RichTextView = memo(function RichTextView(props: Props) {
  const host = useRef<HTMLDivElement>(null);
  const editorRef = useRef<Editor | null>(null);
  const emitted = useRef<RichNode | null>(null);
  // The stored form of the document the door admitted last, so it is not computed twice.
  const admitted = useRef<{ doc: ProseMirrorNode; content: RichNode } | null>(null);
  const media = useContext(BubbleMediaContext);
  const latest = useRef(props);
  latest.current = props;
  const latestMedia = useRef(media);
  latestMedia.current = media;
  const mountNow = useRef<(() => void) | null>(null);
  const [tools, setTools] = useState<ToolbarState>(NO_TOOLS);
  // A refusal of the last paste; `job` names a failed image job the user may retry or give up.
  const [message, setMessageState] = useState<{ text: string; job?: number } | null>(null);
  const setMessage = (text: string | null, job?: number) => setMessageState(text === null ? null : { text, job });
  const [linkForm, setLinkForm] = useState<{ address: string; error: string | null } | null>(null);
  const { kind, content, label, editable } = props;

  const cleanPaste = (text: string) => {
    const stored = storableText(text);
    if (stored.dropped > 0) setMessage(CHARACTERS_DROPPED.replace('{{v0}}', String(stored.dropped)));
    return stored.text;
  };

  const refreshTools = (source: Editor) => {
    const next = toolbarState(source);
    setTools((previous) => (sameToolbar(previous, next) ? previous : next));
  };

  useEffect(() => {
    const element = host.current;
    if (!element) return;
    let built = null as Editor | null;
    let stopHighlights = () => {};
    const build = () => {
      if (built) return;
      element.replaceChildren();
      const editor = new Editor({
        element,
        extensions: editorExtensions(kind, {
          anchors: latest.current.anchors,
          imageView: managedImageNodeView,
        }),
        content: latest.current.content as JSONContent,
        editable: latest.current.editable,
        injectCSS: false,
        editorProps: {
          attributes: {
            'aria-label': latest.current.label,
            role: 'textbox',
            'aria-multiline': 'true',
            spellcheck: 'false',
            class: 'rich-text',
          },
          // Dropping into the text is refused: cards move by their headers only.
          handleDrop: () => true,
          handlePaste: (_view, event) => {
            if (oversizedPaste(event.clipboardData)) {
              setMessage(LESSON_TOO_LARGE);
              return true;
            }
            if (kind === 'bubble' && htmlHasAnchors(event.clipboardData?.getData('text/html') ?? '')) {
              setMessage(NESTED_ANCHORS_REFUSED);
              return true;
            }
            if (kind === 'block' && imageFiles(event)) {
              setMessage(IMAGE_IN_BLOCK_REFUSED);
              return true;
            }
            const bubbleMedia = latestMedia.current;
            if (kind === 'bubble' && bubbleMedia && built && built.isEditable) {
              const data = event.clipboardData;
              const pasteKind = data ? bubblePasteKind(data) : 'system';
              if (pasteKind === null) return false;
              const editor = built;
              setMessage(null);
              startBubblePaste(
                {
                  media: bubbleMedia,
                  editor: () => (editorRef.current === editor ? editor : null),
                  report: (text, job) => setMessage(text, job),
                },
                editor,
                pasteKind,
                data,
              );
              return true;
            }
            return false;
          },
          transformCopied: (slice, view) => {
            const clipboard = latest.current.clipboard;
            if (kind !== 'block' || !clipboard) return slice;
            const nodes = snapshotAnchors(slice.content.toJSON() ?? [], clipboard.bubbles(), clipboard.archiveId());
            return new Slice(Fragment.fromJSON(view.state.schema, nodes), slice.openStart, slice.openEnd);
          },
          // What no archive can store is dropped from a paste, and the user is told how much.
          transformPastedText: (text) => cleanPaste(text),
          transformPastedHTML: (html) => cleanPaste(html),
          transformPasted: (slice, view) => {
            const clipboard = latest.current.clipboard;
            let pasted = slice;
            if (kind === 'block' && clipboard) {
              const nodes = renewPastedAnchors(slice.content.toJSON() ?? [], {
                bubbles: clipboard.bubbles(),
                archiveId: clipboard.archiveId(),
              });
              pasted = new Slice(Fragment.fromJSON(view.state.schema, nodes), slice.openStart, slice.openEnd);
            }
            const fitted = fitPaste(pasted, view.state.selection.$from.depth, view.state.schema);
            if (fitted !== pasted) setMessage(PASTE_FLATTENED);
            return fitted;
          },
          // Links are never followed inside the canvas.
          handleDOMEvents: {
            click: (_view, event) => swallowLink(event),
            auxclick: (_view, event) => swallowLink(event),
            contextmenu: (_view, event) => swallowLink(event),
            keydown: (_view, event) => (event.key === 'Enter' ? swallowLink(event) : false),
          },
        },
        onUpdate: ({ editor: source }) => {
          const next = admitted.current?.doc === source.state.doc ? admitted.current.content : storedForm(source.getJSON());
          emitted.current = next;
          latest.current.onChange(next);
        },
        onTransaction: ({ editor: source }) => refreshTools(source),
        onFocus: ({ editor: source }) => refreshTools(source),
        onBlur: ({ editor: source }) => refreshTools(source),
      });
      // The door: a change the lesson refuses is dropped before it reaches the editor's state.
      editor.registerPlugin(
        new Plugin({
          key: admissionKey,
          filterTransaction: (transaction) => {
            const admit = latest.current.admit;
            // Content set from the notebook was admitted there.
            if (!admit || !transaction.docChanged || transaction.getMeta('preventUpdate')) return true;
            const content = storedForm(transaction.doc.toJSON());
            const refusal = admit(content);
            if (refusal === null) {
              admitted.current = { doc: transaction.doc, content };
              return true;
            }
            setMessage(refusal);
            return false;
          },
        }),
      );
      built = editor;
      editorRef.current = editor;
      if (latest.current.editable) markStart('editable');
      emitted.current = latest.current.content;
      refreshTools(editor);
      // New search words are shown without becoming an undo step or a change of the lesson.
      stopHighlights = highlightWords.subscribe(() => {
        if (editor.isDestroyed) return;
        editor.view.dispatch(editor.state.tr.setMeta(highlightKey, highlightWords.words).setMeta('addToHistory', false));
      });
    };
    // First a static copy of the text, then the editor in a later slice.
    emitted.current = latest.current.content;
    const shown = renderStaticText(element, kind, latest.current.content, latest.current.label, latest.current.anchors);
    const task = enqueueMount(build);
    if (!shown) task.now();
    mountNow.current = task.now;
    // A press on the copy (anchors aside) builds its editor at once; the press then lands in it.
    const onPress = (event: PointerEvent) => {
      if (built || (event.target instanceof Element && event.target.closest('[data-anchor-id]'))) return;
      task.now();
    };
    element.addEventListener('pointerdown', onPress, true);
    return () => {
      element.removeEventListener('pointerdown', onPress, true);
      task.cancel();
      stopHighlights();
      mountNow.current = null;
      editorRef.current = null;
      built?.destroy();
    };
    // The editor is built once per kind; the paste cleaner it keeps reaches only state setters.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [kind]);

  useEffect(() => {
    if (content === emitted.current) return;
    emitted.current = content;
    const editor = editorRef.current;
    if (editor) editor.commands.setContent(content as JSONContent, { emitUpdate: false });
    else if (host.current) renderStaticText(host.current, kind, content, latest.current.label, latest.current.anchors);
  }, [content, kind]);

  useEffect(() => {
    editorRef.current?.setEditable(editable, false);
    if (!editable) setLinkForm(null);
  }, [editable]);

  useEffect(() => {
    const root = editorRef.current?.view.dom ?? host.current?.querySelector('[data-static]');
    root?.setAttribute('aria-label', label);
  }, [label]);

  const run = (command: (editor: Editor) => void) => (event: React.MouseEvent) => {
    event.preventDefault();
    if (!editorRef.current) mountNow.current?.();
    const editor = editorRef.current;
    if (editor && editor.isEditable) command(editor);
  };

  const insertAnchor = (editor: Editor) => {
    const bubbleId = newId();
    // The bubble exists before the anchor that points to it, so it is never taken for a lost one.
    let at: { x: number; y: number } | null = null;
    try {
      const caret = editor.view.coordsAtPos(editor.state.selection.from);
      at = { x: caret.left, y: caret.top };
    } catch {
      // A view not laid out yet has no coordinates: the bubble then finds its place without them.
    }
    latest.current.onInsertAnchor?.(bubbleId, at);
    const type = editor.state.schema.nodes.inlineAnchor;
    if (!type) return;
    // One undo step: the history group is closed before and after the insertion.
    editor.view.dispatch(closeHistory(editor.state.tr));
    editor.view.dispatch(editor.state.tr.replaceSelectionWith(type.create({ id: newId(), bubbleId }), false));
    editor.view.dispatch(closeHistory(editor.state.tr));
    editor.commands.focus();
  };

  const applyLink = () => {
    const editor = editorRef.current;
    if (!editor || !linkForm) return;
    const decision = decideLink(linkForm.address);
    if (decision.kind === 'refused') {
      setLinkForm({ ...linkForm, error: decision.message });
      return;
    }
    const chain = editor.chain().focus().extendMarkRange('link');
    if (decision.kind === 'remove') chain.unsetLink().run();
    else chain.setLink({ href: decision.href }).run();
    setLinkForm(null);
  };

  const formatLabel = t('Formato {{v0}}', { v0: label });
  const button = (
    name: string,
    glyph: string,
    active: boolean | undefined,
    command: (editor: Editor) => void,
    disabled = false,
    extra?: string,
  ) => (
    <button
      type="button"
      className={extra === undefined ? 'tool' : `tool ${extra}`}
      aria-label={t(name)}
      title={t(name)}
      aria-pressed={active}
      disabled={disabled}
      onMouseDown={run(command)}
      onClick={(event) => {
        // Keyboard activation (mouse presses already ran the command and kept the focus).
        if (event.detail === 0) run(command)(event);
      }}
    >
      {glyph}
    </button>
  );

  return (
    <div
      className="rich-text-view"
      data-kind={kind}
      // An empty text says what it is for; the CSS shows it while the text has no character.
      style={{ '--placeholder': JSON.stringify(t(kind === 'block' ? PLACEHOLDER_BLOCK : PLACEHOLDER_BUBBLE)) } as CSSProperties}
    >
      {editable && (
        <div className="toolbar" role="toolbar" aria-label={formatLabel}>
          {FORMAT_TOOLS.map((tool, index) => (
            <Keyed key={tool.name}>
              {tool.group === true && <span className="tool-divider" aria-hidden="true" />}
              {button(tool.name, tool.glyph, tools.formats[index], (editor) => toggle(editor, tool), false, tool.className)}
            </Keyed>
          ))}
          {button('Link', '↗', tools.link, (editor) => {
            const href = editor.getAttributes('link').href;
            setLinkForm({ address: typeof href === 'string' ? href : 'https://', error: null });
          })}
          <span className="tool-divider" aria-hidden="true" />
          {button('Annulla', '↶', undefined, (editor) => editor.chain().focus().undo().run(), !tools.undo)}
          {button('Ripristina', '↷', undefined, (editor) => editor.chain().focus().redo().run(), !tools.redo)}
          {kind === 'block' && (
            <button
              type="button"
              className="tool tool-anchor"
              aria-label={t('Inserisci ancoraggio')}
              title={t('Inserisci ancoraggio')}
              onMouseDown={run(insertAnchor)}
              onClick={(event) => {
                if (event.detail === 0) run(insertAnchor)(event);
              }}
            >
              {t('+ Ancoraggio')}
            </button>
          )}
        </div>
      )}
      {linkForm !== null && (
        <form
          className="link-form"
          onSubmit={(event) => {
            event.preventDefault();
            applyLink();
          }}
          onKeyDown={(event) => {
            if (event.key === 'Escape') {
              event.preventDefault();
              setLinkForm(null);
              editorRef.current?.commands.focus();
            }
          }}
        >
          <input
            aria-label={t('Indirizzo link')}
            value={linkForm.address}
            spellCheck={false}
            autoFocus
            onChange={(event) => setLinkForm({ address: event.target.value, error: null })}
          />
          <button type="submit">{t('Applica')}</button>
          <button type="button" className="secondary" onClick={() => setLinkForm(null)}>
            {t('Chiudi')}
          </button>
          {linkForm.error !== null && (
            <span className="inline-error" role="alert">
              {display(linkForm.error)}
            </span>
          )}
        </form>
      )}
      {message !== null && (
        <div className="paste-message" role="alert">
          <span>{display(message.text)}</span>
          {message.job !== undefined && media && (
            <>
              <button type="button" onClick={() => void media.jobs.retry()}>
                {t(RETRY_IMPORT)}
              </button>
              <button type="button" className="secondary" onClick={() => media.jobs.cancel(message.job!)}>
                {t(CANCEL_IMPORT)}
              </button>
            </>
          )}
          <button type="button" className="secondary" onClick={() => setMessage(null)}>
            {t('Chiudi')}
          </button>
        </div>
      )}
      <div
        ref={host}
        className="rich-text-host"
        // Presses and wheel turns inside the text are the editor's, never the canvas's.
        onPointerDown={(event) => event.stopPropagation()}
        onWheel={(event) => event.stopPropagation()}
        // The static copy shown before the editor exists follows no link either.
        onClickCapture={(event) => swallowLink(event.nativeEvent)}
        onAuxClickCapture={(event) => swallowLink(event.nativeEvent)}
        onContextMenuCapture={(event) => swallowLink(event.nativeEvent)}
        onKeyDownCapture={(event) => {
          if (event.key === 'Enter') swallowLink(event.nativeEvent);
        }}
      />
    </div>
  );
});

/** A paste made to fit the nesting that is left at `depth` (see pasteFit). */
function fitPaste(slice: Slice, depth: number, schema: Schema): Slice {
  const nodes = (slice.content.toJSON() ?? []) as RichNode[];
  const fitted = fitNodes(nodes, roomAt(depth, MAX_DEPTH));
  if (fitted === nodes) return slice;
  return new Slice(Fragment.fromJSON(schema, fitted), 0, 0);
}

function swallowLink(event: Event): boolean {
  const target = event.target;
  if (!(target instanceof Element) || target.closest('a') === null) return false;
  event.preventDefault();
  return event.type !== 'keydown';
}
