// The static copy of a rich text shown until its editor is built: the same schema's own
// rendering, so the card keeps its exact size when the editor takes over.
import { getSchema } from '@tiptap/core';
import { DOMSerializer, Node as ProseMirrorNode, type Schema } from '@tiptap/pm/model';
import type { RichNode } from '../notebook/types';
import { editorExtensions, wireAnchor, type AnchorHooks, type EditorKind } from './extensions';

const schemas = new Map<EditorKind, Schema>();

function schemaOf(kind: EditorKind): Schema {
  let schema = schemas.get(kind);
  if (!schema) {
    schema = getSchema(editorExtensions(kind));
    schemas.set(kind, schema);
  }
  return schema;
}

/**
 * Fills `host` with a read-only copy of the text carrying the editor's classes and label.
 * Returns false when the content does not fit the schema (the editor is then built at once).
 */
export function renderStaticText(host: HTMLElement, kind: EditorKind, content: RichNode, label: string, hooks?: AnchorHooks): boolean {
  let fragment: Node;
  try {
    const schema = schemaOf(kind);
    fragment = DOMSerializer.fromSchema(schema).serializeFragment(ProseMirrorNode.fromJSON(schema, content).content);
  } catch {
    return false;
  }
  const root = document.createElement('div');
  root.className = 'tiptap ProseMirror rich-text';
  root.setAttribute('aria-label', label);
  root.setAttribute('data-static', 'true');
  root.appendChild(fragment);
  if (hooks) for (const anchor of root.querySelectorAll<HTMLElement>('[data-anchor-id]')) wireAnchor(anchor, hooks);
  host.replaceChildren(root);
  return true;
}
