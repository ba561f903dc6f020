// The notebook document rules, identical to the native side's: the editor checks before it
// sends, the native side checks before it writes, and both give the same message for the same
// document (the shared fixtures under testdata/documents hold them to that).
import {
  JsonNumber,
  JsonSyntaxError,
  compareBytes,
  isObject,
  readJson,
  utf8Length,
  type JsonObject,
  type JsonValue,
} from './json';

export const INVALID_PREFIX = 'Archivio non valido: ';
export const MAX_DOCUMENT_BYTES = 10_000_000;

class Refusal {
  constructor(readonly message: string) {}
}

function refuse(detail: string): never {
  throw new Refusal(INVALID_PREFIX + detail);
}

function refusePlain(message: string): never {
  throw new Refusal(message);
}

const ID = /^[A-Za-z0-9][A-Za-z0-9_-]{0,99}$/;
const HASH = /^[0-9a-f]{64}$/;

export function isIdentifier(value: unknown): value is string {
  return typeof value === 'string' && ID.test(value) && value !== 'prototype' && value !== 'constructor';
}

export function isContentHash(value: unknown): value is string {
  return typeof value === 'string' && HASH.test(value);
}

function get(object: JsonValue | undefined, key: string): JsonValue | undefined {
  return isObject(object) ? object.get(key) : undefined;
}

function num(value: JsonValue | undefined): number | undefined {
  return value instanceof JsonNumber && Number.isFinite(value.value) ? value.value : undefined;
}

function inRange(value: JsonValue | undefined, low: number, high: number): boolean {
  const n = num(value);
  return n !== undefined && n >= low && n <= high;
}

function isWhole(value: JsonValue | undefined): value is JsonNumber {
  return value instanceof JsonNumber && value.whole;
}

function isPoint(value: JsonValue | undefined): boolean {
  const x = num(get(value, 'x'));
  const y = num(get(value, 'y'));
  return x !== undefined && y !== undefined && Math.abs(x) < 10_000_000 && Math.abs(y) < 10_000_000;
}

function sortedEntries(object: JsonObject): [string, JsonValue][] {
  return [...object.entries()].sort((a, b) => compareBytes(a[0], b[0]));
}

const BLOCK_LEVEL = new Set([
  'paragraph',
  'heading',
  'bulletList',
  'orderedList',
  'codeBlock',
  'blockquote',
  'horizontalRule',
  'managedImage',
]);
const INLINE = new Set(['text', 'hardBreak', 'inlineAnchor']);
const MARKS = new Set(['bold', 'italic', 'strike', 'code', 'underline', 'link']);
const LINK_PREFIXES = ['https://', 'http://', 'mailto:'];

function typeOf(value: JsonValue | undefined): string | undefined {
  const type = get(value, 'type');
  return typeof type === 'string' ? type : undefined;
}

function allOf(children: JsonValue[], kinds: Set<string>): boolean {
  return children.every((child) => {
    const type = typeOf(child);
    return type !== undefined && kinds.has(type);
  });
}

interface Counter {
  nodes: number;
}

function richText(value: JsonValue | undefined, anchors: boolean, anchorIds: Set<string>): void {
  if (typeOf(value) !== 'doc' || !Array.isArray(get(value, 'content'))) refuse('documento rich text');
  node(value!, 0, { nodes: 0 }, anchors, anchorIds);
}

function node(value: JsonValue, depth: number, counter: Counter, anchors: boolean, anchorIds: Set<string>): void {
  counter.nodes += 1;
  if (!isObject(value) || depth >= 40 || counter.nodes > 49_999) refuse('profondità o numero nodi');
  const type = value.get('type');
  if (typeof type !== 'string') refusePlain('Tipo nodo assente');
  const content = value.get('content');
  if (content !== undefined && !Array.isArray(content)) refusePlain('Contenuto nodo non valido');
  const children: JsonValue[] = content ?? [];
  const attrs = value.get('attrs');

  switch (type) {
    case 'doc':
    case 'blockquote':
      if (depth > 0 && type === 'doc') refuse('struttura blocchi');
      if (children.length === 0 || !allOf(children, BLOCK_LEVEL)) refuse('struttura blocchi');
      break;
    case 'paragraph':
      if (!allOf(children, INLINE)) refuse('struttura paragrafo');
      break;
    case 'heading': {
      if (!allOf(children, INLINE)) refuse('struttura paragrafo');
      const level = get(attrs, 'level');
      if (!isWhole(level) || level.value < 1 || level.value > 6) refuse('livello titolo');
      break;
    }
    case 'bulletList':
    case 'orderedList':
      if (children.length === 0 || !children.every((child) => typeOf(child) === 'listItem')) {
        refuse('struttura elenco');
      }
      break;
    case 'listItem':
      if (children.length === 0 || typeOf(children[0]) !== 'paragraph' || !allOf(children, BLOCK_LEVEL)) {
        refuse('voce elenco');
      }
      break;
    case 'codeBlock':
      for (const child of children) {
        const marks = get(child, 'marks');
        const unmarked = marks === undefined || (Array.isArray(marks) && marks.length === 0);
        if (typeOf(child) !== 'text' || !unmarked) refuse('blocco codice');
      }
      break;
    case 'horizontalRule':
    case 'hardBreak':
      if (children.length > 0) refuse('nodo foglia');
      break;
    case 'text': {
      const text = value.get('text');
      if (children.length > 0 || typeof text !== 'string' || text === '') refuse('testo');
      break;
    }
    case 'managedImage':
      if (
        anchors ||
        children.length > 0 ||
        !isContentHash(get(attrs, 'assetId')) ||
        !inRange(get(attrs, 'width'), 80, 1600)
      ) {
        refuse('immagine rich text');
      }
      break;
    case 'inlineAnchor': {
      const id = get(attrs, 'id');
      if (!anchors || children.length > 0 || !isIdentifier(id) || !isIdentifier(get(attrs, 'bubbleId'))) {
        refuse('ancoraggio');
      }
      if (anchorIds.has(id)) refuse('ID ancoraggio duplicato');
      anchorIds.add(id);
      const snapshot = get(attrs, 'snapshot');
      if (snapshot !== undefined && snapshot !== null) {
        if (typeof get(snapshot, 'title') !== 'string') refuse('titolo snapshot');
        const origin = get(snapshot, 'archiveId');
        if (isObject(snapshot) && snapshot.has('archiveId') && !isIdentifier(origin)) refuse('provenienza snapshot');
        richText(get(snapshot, 'content'), false, new Set());
      }
      break;
    }
    default:
      refusePlain(`Nodo rich text non supportato: ${type}`);
  }

  const marks = value.get('marks');
  if (marks !== undefined) {
    if (!Array.isArray(marks)) refusePlain('Formattazione non valida');
    for (const mark of marks) {
      const markType = typeOf(mark);
      if (markType === undefined || !MARKS.has(markType)) refuse('tipo formattazione');
      if (markType === 'link') {
        const href = get(get(mark, 'attrs'), 'href');
        if (typeof href !== 'string' || !LINK_PREFIXES.some((prefix) => href.toLowerCase().startsWith(prefix))) {
          refuse('protocollo link');
        }
      }
    }
  }

  for (const child of children) node(child, depth + 1, counter, anchors, anchorIds);
}

/** The rules of one lesson (the top level of a notebook, or a standalone lesson document). */
function lesson(value: JsonValue, nested: boolean): void {
  if (!isObject(value)) refuse('versione o identità');
  const version = value.get('version');
  const versionOk = nested || (isWhole(version) && version.value === 1);
  if (!versionOk || !isIdentifier(value.get('id')) || typeof value.get('title') !== 'string') {
    refuse('versione o identità');
  }
  if (value.has('archiveId') && !isIdentifier(value.get('archiveId'))) refuse('identità archivio');

  const blocks = value.get('blocks');
  if (!Array.isArray(blocks)) refusePlain('Blocchi non validi');
  if (blocks.length < 1 || blocks.length > 100) refuse('numero blocchi');
  const cardIds = new Set<string>();
  const anchorIds = new Set<string>();
  for (const block of blocks) {
    const id = get(block, 'id');
    const height = get(block, 'height');
    if (
      !isIdentifier(id) ||
      cardIds.has(id) ||
      typeof get(block, 'title') !== 'string' ||
      !isPoint(get(block, 'position')) ||
      !inRange(get(block, 'width'), 280, 2000) ||
      (isObject(block) && block.has('height') && !inRange(height, 180, 3000))
    ) {
      refuse('blocco');
    }
    cardIds.add(id);
    richText(get(block, 'content'), true, anchorIds);
  }

  const bubbles = value.get('bubbles');
  if (!isObject(bubbles)) refusePlain('Bollicine non valide');
  for (const [key, bubble] of sortedEntries(bubbles)) {
    if (
      !isIdentifier(key) ||
      get(bubble, 'id') !== key ||
      typeof get(bubble, 'title') !== 'string' ||
      !isPoint(get(bubble, 'position')) ||
      !inRange(get(bubble, 'width'), 260, 1600) ||
      !inRange(get(bubble, 'height'), 180, 1600) ||
      typeof get(bubble, 'open') !== 'boolean'
    ) {
      refuse('bollicina');
    }
    richText(get(bubble, 'content'), false, anchorIds);
  }

  const viewport = value.get('viewport');
  if (!isPoint(viewport) || !inRange(get(viewport, 'zoom'), 0.35, 2) || typeof value.get('showLines') !== 'boolean') {
    refuse('canvas');
  }

  if (value.has('assets')) {
    const assets = value.get('assets');
    if (!isObject(assets)) refusePlain('Catalogo asset non valido');
    if (assets.size > 1000) refuse('numero asset');
    for (const [hash, asset] of sortedEntries(assets)) {
      const width = get(asset, 'width');
      const height = get(asset, 'height');
      const bytes = get(asset, 'byteLength');
      const mime = get(asset, 'mime');
      if (
        !isContentHash(hash) ||
        get(asset, 'id') !== hash ||
        (mime !== 'image/png' && mime !== 'image/jpeg') ||
        !isWhole(width) ||
        !isWhole(height) ||
        width.value < 1 ||
        width.value > 8192 ||
        height.value < 1 ||
        height.value > 8192 ||
        width.value * height.value > 16_000_000 ||
        !isWhole(bytes) ||
        bytes.value < 1 ||
        bytes.value > 12_582_912
      ) {
        refuse('metadati asset');
      }
    }
  }

  if (value.has('images')) {
    const images = value.get('images');
    if (!Array.isArray(images)) refusePlain('Immagini canvas non valide');
    if (images.length > 100) refuse('numero immagini');
    for (const image of images) {
      const id = get(image, 'id');
      const layer = get(image, 'layer');
      if (
        !isIdentifier(id) ||
        cardIds.has(id) ||
        !isContentHash(get(image, 'assetId')) ||
        !isPoint(get(image, 'position')) ||
        !inRange(get(image, 'width'), 96, 4096) ||
        !isWhole(layer) ||
        layer.value > 10_000
      ) {
        refuse('immagine canvas');
      }
      cardIds.add(id);
      const points = get(image, 'anchors');
      if (!Array.isArray(points)) refusePlain('Punti immagine non validi');
      if (points.length > 100) refuse('numero punti immagine');
      for (const point of points) {
        const pointId = get(point, 'id');
        if (
          !isIdentifier(pointId) ||
          anchorIds.has(pointId) ||
          !isIdentifier(get(point, 'bubbleId')) ||
          !inRange(get(point, 'x'), 0, 1) ||
          !inRange(get(point, 'y'), 0, 1)
        ) {
          refuse('ancoraggio immagine');
        }
        anchorIds.add(pointId);
      }
    }
  }

  if (value.has('navigation')) navigation(value, value.get('navigation')!);
}

interface TreeNode {
  id: string;
  kind: string;
  title: string;
  parentId: string | null;
  deleted: boolean;
}

function nonEmptyString(value: JsonValue | undefined): boolean {
  return typeof value === 'string' && value !== '';
}

function treeNodes(nodes: JsonValue[]): Map<string, TreeNode> {
  const byId = new Map<string, TreeNode>();
  for (const item of nodes) {
    const id = get(item, 'id');
    const kind = get(item, 'kind');
    const title = get(item, 'title');
    const order = get(item, 'order');
    const parentId = get(item, 'parentId');
    const deletedAt = get(item, 'deletedAt');
    if (
      !isObject(item) ||
      !isIdentifier(id) ||
      (kind !== 'folder' && kind !== 'lesson') ||
      typeof title !== 'string' ||
      !isWhole(order) ||
      order.value >= 2 ** 53 ||
      typeof item.get('expanded') !== 'boolean' ||
      !nonEmptyString(item.get('createdAt')) ||
      !nonEmptyString(item.get('updatedAt')) ||
      !item.has('deletedAt') ||
      !(deletedAt === null || nonEmptyString(deletedAt)) ||
      !item.has('parentId') ||
      !(parentId === null || isIdentifier(parentId))
    ) {
      refuse('Metadati gerarchia');
    }
    if (byId.has(id)) refuse('ID gerarchia duplicato');
    byId.set(id, { id, kind, title, parentId: parentId as string | null, deleted: deletedAt !== null });
  }
  return byId;
}

function checkParents(nodes: JsonValue[], byId: Map<string, TreeNode>): void {
  const proven = new Set<string>();
  for (const item of nodes) {
    const seen = new Set<string>();
    let current = byId.get(get(item, 'id') as string)!;
    for (;;) {
      if (proven.has(current.id)) break;
      if (seen.has(current.id)) refuse('Gerarchia ciclica');
      seen.add(current.id);
      if (current.parentId === null) break;
      const parent = byId.get(current.parentId);
      if (!parent) refusePlain('Genitore mancante');
      if (parent.kind !== 'folder' || (parent.deleted && !current.deleted)) refuse('Genitore non valido');
      current = parent;
    }
    for (const id of seen) proven.add(id);
  }
}

function inlineAnchors(content: JsonValue | undefined, visit: (attrs: JsonValue | undefined) => void): void {
  if (!isObject(content)) return;
  if (content.get('type') === 'inlineAnchor') visit(content.get('attrs'));
  const children = content.get('content');
  if (Array.isArray(children)) for (const child of children) inlineAnchors(child, visit);
}

function lessonLinks(document: JsonObject, identities: Set<string>): void {
  const bubbles = document.get('bubbles');
  if (!isObject(bubbles)) refusePlain('Bollicine mancanti');
  const blocks = document.get('blocks');
  const images = document.get('images');
  const blockList = Array.isArray(blocks) ? blocks : [];
  const imageList = Array.isArray(images) ? images : [];
  const linked = (bubbleId: JsonValue | undefined): boolean => typeof bubbleId === 'string' && bubbles.has(bubbleId);
  for (const block of blockList) {
    inlineAnchors(get(block, 'content'), (attrs) => {
      if (!linked(get(attrs, 'bubbleId'))) refuse('Collegamento fuori dalla lezione');
    });
  }
  for (const image of imageList) {
    const points = get(image, 'anchors');
    for (const point of Array.isArray(points) ? points : []) {
      if (!linked(get(point, 'bubbleId'))) refuse('Collegamento fuori dalla lezione');
    }
  }

  const add = (identity: JsonValue | undefined): void => {
    if (typeof identity !== 'string') refusePlain('Identità oggetto mancante');
    if (identities.has(identity)) refuse('Identità oggetto condivisa');
    identities.add(identity);
  };
  add(document.get('id'));
  for (const block of blockList) {
    add(get(block, 'id'));
    inlineAnchors(get(block, 'content'), (attrs) => add(get(attrs, 'id')));
  }
  for (const [key] of sortedEntries(bubbles)) add(get(bubbles.get(key), 'id'));
  for (const image of imageList) {
    add(get(image, 'id'));
    const points = get(image, 'anchors');
    for (const point of Array.isArray(points) ? points : []) add(get(point, 'id'));
  }
}

function navigation(workspace: JsonObject, value: JsonValue): void {
  const nodes = get(value, 'nodes');
  if (!Array.isArray(nodes)) refusePlain('Gerarchia non valida');
  const documents = get(value, 'documents');
  if (!isObject(documents)) refusePlain('Documenti lezioni non validi');
  const byId = treeNodes(nodes);
  checkParents(nodes, byId);

  const activeId = workspace.get('id') as string;
  const active = byId.get(activeId);
  if (!active) refusePlain('Lezione attiva assente');
  if (
    active.kind !== 'lesson' ||
    active.deleted ||
    active.title !== workspace.get('title') ||
    documents.has(activeId)
  ) {
    refuse('Lezione attiva non valida');
  }

  const identities = new Set<string>();
  const lessons: [string, JsonValue, boolean][] = [[activeId, workspace, false]];
  for (const [key, document] of sortedEntries(documents)) lessons.push([key, document, true]);
  for (const [key, document, nested] of lessons) {
    const owner = byId.get(key);
    if (!owner) refusePlain('Lezione senza voce');
    if (owner.kind !== 'lesson' || get(document, 'id') !== key || get(document, 'title') !== owner.title) {
      refuse('Documento lezione incoerente');
    }
    if (nested) {
      if (isObject(document) && document.has('navigation')) refuse('Gerarchia annidata non ammessa');
      lesson(document, true);
    }
    lessonLinks(document as JsonObject, identities);
  }

  for (const item of byId.values()) {
    if (item.kind === 'lesson' && item.id !== activeId && !documents.has(item.id)) {
      refuse('Contenuto lezione mancante');
    }
  }
}

/** Validates a notebook or standalone lesson document given as JSON text. Null means accepted. */
export function validateDocument(text: string): string | null {
  if (utf8Length(text) >= MAX_DOCUMENT_BYTES) return INVALID_PREFIX + 'dimensione massima 10 MB';
  let value: JsonValue;
  try {
    value = readJson(text);
  } catch (error) {
    if (error instanceof JsonSyntaxError) return `JSON non valido: ${error.message}`;
    if (error instanceof RangeError) return 'JSON non valido: nesting too deep';
    throw error;
  }
  return validateValue(value);
}

/** The same rules on an already parsed value (size limits are the caller's). */
export function validateValue(value: JsonValue): string | null {
  try {
    lesson(value, false);
    return null;
  } catch (error) {
    if (error instanceof Refusal) return error.message;
    if (error instanceof RangeError) return INVALID_PREFIX + 'profondità o numero nodi';
    throw error;
  }
}

/** Validates one lesson document on its own, as the native side does for each changed lesson. */
export function validateLessonValue(value: JsonValue): string | null {
  return validateValue(value);
}

/** Checks only the tree of a notebook whose lessons are not all loaded (lazy archives). */
export function validateTree(workspace: JsonValue): string | null {
  try {
    const nav = get(workspace, 'navigation');
    const nodes = get(nav, 'nodes');
    if (!Array.isArray(nodes)) refusePlain('Gerarchia non valida');
    const documents = get(nav, 'documents');
    if (!isObject(documents)) refusePlain('Documenti lezioni non validi');
    const byId = treeNodes(nodes);
    checkParents(nodes, byId);
    const activeId = get(workspace, 'id') as string;
    const active = byId.get(activeId);
    if (!active) refusePlain('Lezione attiva assente');
    if (active.kind !== 'lesson' || active.deleted || active.title !== get(workspace, 'title') || documents.has(activeId)) {
      refuse('Lezione attiva non valida');
    }
    for (const [key, document] of sortedEntries(documents)) {
      const owner = byId.get(key);
      if (!owner) refusePlain('Lezione senza voce');
      if (owner.kind !== 'lesson' || get(document, 'id') !== key || get(document, 'title') !== owner.title) {
        refuse('Documento lezione incoerente');
      }
    }
    return null;
  } catch (error) {
    if (error instanceof Refusal) return error.message;
    throw error;
  }
}
