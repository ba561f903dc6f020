// The notebook a new archive starts with, written in the interface language.
import type { RichNode, Workspace } from './types';
import { newBubble } from './bubbles';
import { newId } from './ids';

type Translate = (key: string) => string;

export const STARTER_LESSON_ID = 'lesson-demo';
const STARTER_BLOCK_ID = 'block-demo';
const STARTER_BUBBLE_ID = 'bubble-demo';
/** World pixels kept around what the starter lesson shows first. */
const STARTER_MARGIN = 16;

/**
 * What a new user must see of the starter lesson, in world coordinates: its open bubble whole and
 * its block beside it down to the bubble's foot (the text it explains). Null once the user removed
 * or closed either.
 */
export function starterView(lesson: Pick<Workspace, 'blocks' | 'bubbles'>): { x: number; y: number; width: number; height: number } | null {
  const block = lesson.blocks.find((item) => item.id === STARTER_BLOCK_ID);
  const bubble = Object.prototype.hasOwnProperty.call(lesson.bubbles, STARTER_BUBBLE_ID) ? lesson.bubbles[STARTER_BUBBLE_ID] : undefined;
  if (!block || !bubble?.open) return null;
  const left = Math.min(block.position.x, bubble.position.x) - STARTER_MARGIN;
  const top = Math.min(block.position.y, bubble.position.y) - STARTER_MARGIN;
  const right = Math.max(block.position.x + block.width, bubble.position.x + bubble.width) + STARTER_MARGIN;
  const bottom = bubble.position.y + bubble.height + STARTER_MARGIN;
  return { x: left, y: top, width: right - left, height: bottom - top };
}

const text = (value: string, marks?: { type: string }[]): RichNode =>
  marks ? { type: 'text', text: value, marks } : { type: 'text', text: value };

export function starterNotebook(t: Translate, now: Date = new Date()): Workspace {
  const title = t('Pensieri connessi');
  const stamp = now.toISOString();
  return {
    version: 1,
    archiveId: newId(),
    id: STARTER_LESSON_ID,
    title,
    blocks: [
      {
        id: STARTER_BLOCK_ID,
        title: t('Appunti della lezione'),
        position: { x: 100, y: 130 },
        width: 520,
        content: {
          type: 'doc',
          content: [
            { type: 'heading', attrs: { level: 2 }, content: [text(t('Ogni idea ha un punto di partenza.'))] },
            {
              type: 'paragraph',
              content: [
                text(t('Questo è un')),
                { type: 'inlineAnchor', attrs: { id: 'anchor-demo', bubbleId: 'bubble-demo' } },
                text(t(' testo con una spiegazione.')),
              ],
            },
            {
              type: 'paragraph',
              content: [
                text(
                  t(
                    'Posiziona il cursore tra due parole e scegli “Ancoraggio”. Puoi inserire più punti nello stesso paragrafo, poi trascinare gli approfondimenti dove preferisci.',
                  ),
                ),
              ],
            },
            {
              type: 'paragraph',
              content: [text(t('Le connessioni restano nel testo, anche quando le idee si muovono.'), [{ type: 'italic' }])],
            },
          ],
        },
      },
    ],
    bubbles: {
      [STARTER_BUBBLE_ID]: newBubble(STARTER_BUBBLE_ID, 0, t('Un punto nel testo'), {
        type: 'doc',
        content: [
          {
            type: 'paragraph',
            content: [text(t('Questo approfondimento è collegato a una posizione reale nel paragrafo.'), [{ type: 'bold' }])],
          },
          {
            type: 'bulletList',
            content: [
              {
                type: 'listItem',
                content: [
                  { type: 'paragraph', content: [text(t('Sposta il blocco o modifica il testo: la linea segue il punto.'))] },
                ],
              },
            ],
          },
        ],
      }),
    },
    viewport: { x: 0, y: 0, zoom: 1 },
    showLines: true,
    assets: {},
    images: [],
    navigation: {
      nodes: [
        {
          id: STARTER_LESSON_ID,
          kind: 'lesson',
          title,
          parentId: null,
          order: 0,
          expanded: false,
          createdAt: stamp,
          updatedAt: stamp,
          deletedAt: null,
        },
      ],
      documents: {},
    },
  };
}
