// The formats a text's toolbar offers: each is a mark or a node that lessons store and the
// archive accepts, so nothing the user applies can be refused when it is saved.
import type { Editor } from '@tiptap/core';

export interface FormatTool {
  /** Catalog key of the button's name. */
  name: string;
  glyph: string;
  kind: 'mark' | 'node';
  type: string;
  attrs?: Record<string, unknown>;
  /** A separator goes before this tool. */
  group?: boolean;
  className?: string;
}

export const FORMAT_TOOLS: readonly FormatTool[] = [
  { name: 'Grassetto', glyph: 'B', kind: 'mark', type: 'bold' },
  { name: 'Corsivo', glyph: 'I', kind: 'mark', type: 'italic' },
  { name: 'Sottolineato', glyph: 'U', kind: 'mark', type: 'underline', className: 'tool-underline' },
  { name: 'Barrato', glyph: 'S', kind: 'mark', type: 'strike', className: 'tool-strike' },
  { name: 'Titolo 1', glyph: 'H1', kind: 'node', type: 'heading', attrs: { level: 1 }, group: true },
  { name: 'Titolo 2', glyph: 'H2', kind: 'node', type: 'heading', attrs: { level: 2 } },
  { name: 'Titolo 3', glyph: 'H3', kind: 'node', type: 'heading', attrs: { level: 3 } },
  { name: 'Elenco', glyph: '≡', kind: 'node', type: 'bulletList', group: true },
  { name: 'Elenco numerato', glyph: '1.', kind: 'node', type: 'orderedList' },
  { name: 'Citazione', glyph: '❝', kind: 'node', type: 'blockquote' },
  { name: 'Codice', glyph: '</>', kind: 'node', type: 'codeBlock' },
];

/** Whether the format applies where the cursor is. */
export function isApplied(editor: Editor, tool: FormatTool): boolean {
  return editor.isActive(tool.type, tool.attrs ?? {});
}

/** Applies the format to the selection, or takes it away where it already applies. */
export function toggle(editor: Editor, tool: FormatTool): void {
  const chain = editor.chain().focus();
  switch (tool.type) {
    case 'heading':
      chain.toggleHeading(tool.attrs as { level: 1 | 2 | 3 }).run();
      return;
    case 'bulletList':
      chain.toggleBulletList().run();
      return;
    case 'orderedList':
      chain.toggleOrderedList().run();
      return;
    case 'blockquote':
      chain.toggleBlockquote().run();
      return;
    case 'codeBlock':
      chain.toggleCodeBlock().run();
      return;
    default:
      chain.toggleMark(tool.type).run();
  }
}
