// The rich-text vocabulary of lessons: the standard kit of nodes and marks, underline, links to
// web and mail addresses only, and the two custom nodes — `inlineAnchor` (text blocks only) and
// `managedImage` (bubbles only). Documents are the JSON trees the notebook stores.
import { Extension, Node, mergeAttributes, type AnyExtension, type NodeViewRenderer } from '@tiptap/core';
import { Plugin, PluginKey } from '@tiptap/pm/state';
import { Decoration, DecorationSet } from '@tiptap/pm/view';
import type { Node as ProseMirrorNode } from '@tiptap/pm/model';
import StarterKit from '@tiptap/starter-kit';
import Underline from '@tiptap/extension-underline';
import Link from '@tiptap/extension-link';
import { LINK_PROTOCOLS, isAllowedHref } from './links';
import { checkedSnapshot } from './anchors';
import { HIGHLIGHT_CLASS, highlightRanges, highlightWords, type TextAt } from './highlight';
import { ASSET_ATTRIBUTE, MANAGED_IMAGE_ALT, MANAGED_IMAGE_WIDTH, WIDTH_ATTRIBUTE, widthFromHtml } from './bubblePaste';
import { PasteRanges } from './pasteRanges';
import { isContentHash } from '../notebook/validate';

/** What an anchor's button reports to the canvas; the functions are read at event time. */
export interface AnchorHooks {
  toggle(bubbleId: string): void;
  hover(bubbleId: string, element: HTMLElement | null): void;
  isOpen(bubbleId: string): boolean;
  label(): string;
}

export const ANCHOR_MARK = '●';

function parseSnapshot(element: HTMLElement): unknown {
  const raw = element.getAttribute('data-snapshot');
  if (raw === null) return null;
  try {
    return checkedSnapshot(JSON.parse(raw));
  } catch {
    return null;
  }
}

export const InlineAnchor = Node.create<{ hooks: AnchorHooks | null }>({
  name: 'inlineAnchor',
  group: 'inline',
  inline: true,
  atom: true,
  selectable: true,
  draggable: false,

  addOptions() {
    return { hooks: null };
  },

  addAttributes() {
    return {
      id: {
        default: null,
        parseHTML: (element) => element.getAttribute('data-anchor-id'),
        renderHTML: (attributes) => ({ 'data-anchor-id': attributes.id }),
      },
      bubbleId: {
        default: null,
        parseHTML: (element) => element.getAttribute('data-bubble-id'),
        renderHTML: (attributes) => ({ 'data-bubble-id': attributes.bubbleId }),
      },
      snapshot: {
        default: null,
        parseHTML: parseSnapshot,
        renderHTML: (attributes) =>
          attributes.snapshot ? { 'data-snapshot': JSON.stringify(attributes.snapshot) } : {},
      },
    };
  },

  parseHTML() {
    return [{ tag: 'span[data-anchor-id]' }];
  },

  renderHTML({ HTMLAttributes }) {
    return ['span', mergeAttributes(HTMLAttributes, { class: 'inline-anchor', contenteditable: 'false' }), ANCHOR_MARK];
  },

  addNodeView() {
    const hooks = this.options.hooks;
    return ({ node }) => {
      let current = node;
      const dom = document.createElement('span');
      dom.className = 'inline-anchor';
      dom.textContent = ANCHOR_MARK;
      dom.setAttribute('data-anchor-id', String(current.attrs.id ?? ''));
      dom.setAttribute('data-bubble-id', String(current.attrs.bubbleId ?? ''));
      if (hooks) wireAnchor(dom, hooks);
      return {
        dom,
        update(next) {
          if (next.type !== current.type) return false;
          current = next;
          dom.setAttribute('data-anchor-id', String(current.attrs.id ?? ''));
          dom.setAttribute('data-bubble-id', String(current.attrs.bubbleId ?? ''));
          if (hooks) dom.setAttribute('aria-expanded', hooks.isOpen(String(current.attrs.bubbleId ?? '')) ? 'true' : 'false');
          return true;
        },
        // Keys and presses on the button are its own, not the text's.
        stopEvent: (event: Event) => event.type.startsWith('key') || event.type === 'mousedown' || event.type === 'click',
        ignoreMutation: () => true,
      };
    };
  },
});

/**
 * Makes an anchor element the focusable "●" button: click, Enter or Space toggle its bubble (not
 * repeated, not while composing), hovering shows the preview, and a press never moves the text
 * cursor. The bubble id is read from the element at event time.
 */
export function wireAnchor(dom: HTMLElement, hooks: AnchorHooks): void {
  const bubbleId = () => dom.getAttribute('data-bubble-id') ?? '';
  dom.classList.add('inline-anchor');
  dom.contentEditable = 'false';
  dom.tabIndex = 0;
  dom.setAttribute('role', 'button');
  dom.setAttribute('aria-label', hooks.label());
  dom.setAttribute('aria-expanded', hooks.isOpen(bubbleId()) ? 'true' : 'false');
  dom.addEventListener('mousedown', (event) => event.preventDefault());
  dom.addEventListener('click', (event) => {
    event.preventDefault();
    event.stopPropagation();
    hooks.toggle(bubbleId());
  });
  dom.addEventListener('keydown', (event) => {
    if (event.key !== 'Enter' && event.key !== ' ') return;
    event.preventDefault();
    event.stopPropagation();
    if (event.repeat || event.isComposing) return;
    hooks.toggle(bubbleId());
  });
  dom.addEventListener('mouseenter', () => hooks.hover(bubbleId(), dom));
  dom.addEventListener('mouseleave', () => hooks.hover(bubbleId(), null));
}

/** Builds the live view of a managed image inside an editor (the React image view, in the page). */
export type ManagedImageNodeView = NodeViewRenderer;

export const ManagedImage = Node.create<{ nodeView: ManagedImageNodeView | null }>({
  name: 'managedImage',
  group: 'block',
  atom: true,
  selectable: true,
  draggable: false,

  addOptions() {
    return { nodeView: null };
  },

  addAttributes() {
    return {
      assetId: {
        default: null,
        parseHTML: (element) => element.getAttribute(ASSET_ATTRIBUTE),
        renderHTML: (attributes) => ({ [ASSET_ATTRIBUTE]: attributes.assetId }),
      },
      width: {
        default: MANAGED_IMAGE_WIDTH,
        parseHTML: (element) => widthFromHtml(element.getAttribute(WIDTH_ATTRIBUTE)),
        renderHTML: (attributes) => ({ [WIDTH_ATTRIBUTE]: String(attributes.width) }),
      },
      alt: {
        default: MANAGED_IMAGE_ALT,
        parseHTML: (element) => element.getAttribute('alt') || MANAGED_IMAGE_ALT,
        renderHTML: (attributes) => ({ alt: String(attributes.alt ?? '') }),
      },
    };
  },

  parseHTML() {
    // Only elements naming a valid content hash are managed images; any other image is left to the paste flow.
    return [{ tag: `img[${ASSET_ATTRIBUTE}]`, getAttrs: (element) => (isContentHash(element.getAttribute(ASSET_ATTRIBUTE)) ? null : false) }];
  },

  renderHTML({ node, HTMLAttributes }) {
    // No address: the bytes are read through the asset client, never named in the document's HTML.
    const width = Number(node.attrs.width);
    return [
      'figure',
      { class: 'managed-image', contenteditable: 'false', style: `width: ${width}px` },
      ['img', mergeAttributes(HTMLAttributes, { draggable: 'false' })],
    ];
  },

  addNodeView() {
    return this.options.nodeView;
  },
});

/** Set on a transaction (with `addToHistory` false) to change the highlighted words. */
export const highlightKey = new PluginKey<{ words: readonly string[]; decorations: DecorationSet }>('searchHighlight');

function* textsOf(doc: ProseMirrorNode): Generator<TextAt> {
  const found: TextAt[] = [];
  doc.descendants((node, pos) => {
    if (node.isText && node.text) found.push({ text: node.text, pos });
  });
  yield* found;
}

function decorate(doc: ProseMirrorNode, words: readonly string[]): DecorationSet {
  if (words.length === 0) return DecorationSet.empty;
  const ranges = highlightRanges(textsOf(doc), words);
  return DecorationSet.create(
    doc,
    ranges.map((range) => Decoration.inline(range.from, range.to, { class: HIGHLIGHT_CLASS })),
  );
}

/** The plugin behind the highlight: decorations follow the words and every change of the text. */
export function searchHighlightPlugin(): Plugin {
  return new Plugin({
    key: highlightKey,
    state: {
      init: (_config, state) => ({ words: highlightWords.words, decorations: decorate(state.doc, highlightWords.words) }),
      apply: (tr, value) => {
        const words = tr.getMeta(highlightKey) as readonly string[] | undefined;
        if (words !== undefined) return { words, decorations: decorate(tr.doc, words) };
        if (!tr.docChanged) return value;
        return { words: value.words, decorations: decorate(tr.doc, value.words) };
      },
    },
    props: {
      decorations: (state) => highlightKey.getState(state)?.decorations,
    },
  });
}

export const SearchHighlight = Extension.create({
  name: 'searchHighlight',
  addProseMirrorPlugins() {
    return [searchHighlightPlugin()];
  },
});

export type EditorKind = 'block' | 'bubble';

export interface ExtensionOptions {
  anchors?: AnchorHooks;
  imageView?: ManagedImageNodeView;
}

/** The extension set of a text block's or a bubble's editor. */
export function editorExtensions(kind: EditorKind, options: ExtensionOptions = {}): AnyExtension[] {
  return [
    StarterKit.configure({
      link: false,
      underline: false,
      trailingNode: false,
      heading: { levels: [1, 2, 3, 4, 5, 6] },
      undoRedo: { depth: 100, newGroupDelay: 500 },
    }),
    Underline,
    Link.configure({
      openOnClick: false,
      autolink: false,
      linkOnPaste: false,
      enableClickSelection: false,
      protocols: [...LINK_PROTOCOLS],
      isAllowedUri: (url) => isAllowedHref(url),
      HTMLAttributes: { rel: 'noopener noreferrer nofollow', target: null },
    }),
    SearchHighlight,
    kind === 'block'
      ? InlineAnchor.configure({ hooks: options.anchors ?? null })
      : ManagedImage.configure({ nodeView: options.imageView ?? null }),
    ...(kind === 'bubble' ? [PasteRanges] : []),
  ];
}
