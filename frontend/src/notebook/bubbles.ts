// Every anchor must have a bubble: a missing one is recreated (from the anchor's snapshot when it
// carries one) and marked `recovered`, never reported as an error. Notebooks without an archive
// identity receive one.
import type { Bubble, Lesson, RichNode, Workspace } from './types';
import { deepCopy } from './types';
import { newId } from './ids';

export interface BubbleTexts {
  recoveredTitle: string;
  recoveredBody: string;
  recoveredImageTitle: string;
  newTitle: string;
  newBody: string;
}

/** Italian source texts; callers pass translated ones when they build for a language. */
export const ITALIAN_BUBBLE_TEXTS: BubbleTexts = {
  recoveredTitle: 'Riferimento recuperato',
  recoveredBody: 'Il contenuto originale non è disponibile. Il riferimento è conservato.',
  recoveredImageTitle: 'Collegamento immagine recuperato',
  newTitle: 'Nuovo approfondimento',
  newBody: 'Scrivi qui la tua spiegazione.',
};

export function paragraphDoc(text: string): RichNode {
  return { type: 'doc', content: [{ type: 'paragraph', content: text === '' ? [] : [{ type: 'text', text }] }] };
}

/** Defaults of a new bubble for cascade index n. */
export function newBubble(id: string, n: number, title: string, content: RichNode): Bubble {
  return {
    id,
    title,
    content,
    position: { x: 740 + 28 * n, y: 160 + 40 * n },
    width: 340,
    height: 270,
    open: true,
  };
}

function eachInlineAnchor(node: RichNode | undefined, visit: (attrs: Record<string, unknown>) => void): void {
  if (!node || typeof node !== 'object') return;
  if (node.type === 'inlineAnchor' && node.attrs) visit(node.attrs);
  if (Array.isArray(node.content)) for (const child of node.content) eachInlineAnchor(child, visit);
}

function snapshotOf(attrs: Record<string, unknown>): { title: string; content: RichNode } | undefined {
  const snapshot = attrs.snapshot as { title?: unknown; content?: unknown } | null | undefined;
  if (!snapshot || typeof snapshot !== 'object') return undefined;
  const content = snapshot.content as RichNode | undefined;
  if (typeof snapshot.title !== 'string' || !content || content.type !== 'doc') return undefined;
  return { title: snapshot.title, content: deepCopy(content) };
}

/** Returns the lesson itself when nothing is missing, else a copy with the bubbles added. */
export function restoreLessonBubbles<T extends Lesson>(lesson: T, texts: BubbleTexts = ITALIAN_BUBBLE_TEXTS): T {
  if (!lesson.bubbles || typeof lesson.bubbles !== 'object' || Array.isArray(lesson.bubbles)) return lesson;
  const added: Record<string, Bubble> = {};
  const has = (id: string) => Object.prototype.hasOwnProperty.call(lesson.bubbles, id) || id in added;
  for (const block of Array.isArray(lesson.blocks) ? lesson.blocks : []) {
    eachInlineAnchor(block?.content, (attrs) => {
      const bubbleId = attrs.bubbleId;
      if (typeof bubbleId !== 'string' || has(bubbleId)) return;
      const snapshot = snapshotOf(attrs);
      added[bubbleId] = {
        ...newBubble(
          bubbleId,
          0,
          snapshot?.title ?? texts.recoveredTitle,
          snapshot?.content ?? paragraphDoc(texts.recoveredBody),
        ),
        recovered: true,
      };
    });
  }
  for (const image of Array.isArray(lesson.images) ? lesson.images : []) {
    for (const anchor of Array.isArray(image?.anchors) ? image.anchors : []) {
      if (typeof anchor?.bubbleId !== 'string' || has(anchor.bubbleId)) continue;
      added[anchor.bubbleId] = {
        ...newBubble(anchor.bubbleId, 0, texts.recoveredImageTitle, paragraphDoc('')),
        recovered: true,
      };
    }
  }
  if (Object.keys(added).length === 0) return lesson;
  return { ...lesson, bubbles: { ...lesson.bubbles, ...added } };
}

/** Repairs the whole notebook: every loaded lesson's bubbles and the archive identity. */
export function repairWorkspace(workspace: Workspace, texts: BubbleTexts = ITALIAN_BUBBLE_TEXTS): Workspace {
  let result = restoreLessonBubbles(workspace, texts);
  const documents = result.navigation?.documents;
  if (documents && typeof documents === 'object') {
    let changed = false;
    const repaired: Record<string, Lesson> = {};
    for (const [id, document] of Object.entries(documents)) {
      const fixed = restoreLessonBubbles(document, texts);
      changed ||= fixed !== document;
      repaired[id] = fixed;
    }
    if (changed) result = { ...result, navigation: { ...result.navigation!, documents: repaired } };
  }
  if (result.archiveId === undefined) result = { ...result, archiveId: newId() };
  return result;
}
