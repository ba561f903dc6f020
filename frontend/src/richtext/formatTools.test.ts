import { describe, expect, it } from 'vitest';
import { getSchema } from '@tiptap/core';
import { Node as ProseMirrorNode } from '@tiptap/pm/model';
import { starterNotebook } from '../notebook/starter';
import { validateDocument } from '../notebook/validate';
import type { RichNode } from '../notebook/types';
import { CATALOGS } from '../i18n/catalogs';
import { LANGUAGES } from '../i18n/languages';
import { doc, p, text } from '../canvas/fixtures';
import { editorExtensions, type EditorKind } from './extensions';
import { storedForm } from './storedForm';
import { FORMAT_TOOLS, type FormatTool } from './formatTools';

/** A text in which `tool`'s format applies, as the editor would store it. */
function formatted(tool: FormatTool): RichNode {
  if (tool.kind === 'mark') return doc(p({ type: 'text', text: 'parola', marks: [{ type: tool.type }] }));
  const inner = p(text('parola'));
  switch (tool.type) {
    case 'heading':
      return doc({ type: 'heading', attrs: tool.attrs, content: [text('parola')] });
    case 'bulletList':
    case 'orderedList':
      return doc({ type: tool.type, content: [{ type: 'listItem', content: [inner] }] });
    case 'codeBlock':
      return doc({ type: 'codeBlock', content: [text('parola')] });
    default:
      return doc({ type: tool.type, content: [inner] });
  }
}

describe('the formatting toolbar', () => {
  it('offers headings, lists, quote, code and the text marks, each named in every language', () => {
    expect(FORMAT_TOOLS.map((tool) => (tool.attrs ? `${tool.type}${String(tool.attrs.level)}` : tool.type))).toEqual([
      'bold', 'italic', 'underline', 'strike', 'heading1', 'heading2', 'heading3', 'bulletList', 'orderedList', 'blockquote', 'codeBlock',
    ]);
    for (const language of LANGUAGES) {
      const catalog: Record<string, string> = CATALOGS[language];
      for (const tool of FORMAT_TOOLS) expect(catalog[tool.name], `${language}: ${tool.name}`).toBeTruthy();
    }
  });

  it.each(FORMAT_TOOLS.flatMap((tool) => (['block', 'bubble'] as EditorKind[]).map((kind) => [tool.name, kind, tool] as const)))(
    '%s in a %s: the editor keeps it and the lesson check accepts it',
    (_name, kind, tool) => {
      const schema = getSchema(editorExtensions(kind));
      const content = formatted(tool);
      // A format the editor's schema lacked would be dropped or refused when the text loads.
      const stored = storedForm(ProseMirrorNode.fromJSON(schema, content).toJSON());
      expect(stored).toMatchObject(content);
      const notebook = starterNotebook((key) => key);
      if (kind === 'block') notebook.blocks[0]!.content = stored;
      else notebook.bubbles['bubble-demo']!.content = stored;
      expect(validateDocument(JSON.stringify(notebook))).toBeNull();
    },
  );
});
