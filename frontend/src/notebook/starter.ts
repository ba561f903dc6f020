// The notebook a new archive starts with, written in the interface language.
import type { RichNode, Workspace } from './types';
import { newBubble } from './bubbles';
import { newId } from './ids';

type Translate = (key: string) => string;

const text = (value: string, marks?: { type: string }[]): RichNode =>
  marks ? { type: 'text', text: value, marks } : { type: 'text', text: value };

export function starterNotebook(t: Translate, now: Date = new Date()): Workspace {
  const title = t('Pensieri connessi');
  const stamp = now.toISOString();
  return {
    version: 1,
    archiveId: newId(),
    id: 'lesson-demo',
    title,
    blocks: [
      {
        id: 'block-demo',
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
      'bubble-demo': newBubble('bubble-demo', 0, t('Un punto nel testo'), {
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
          id: 'lesson-demo',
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
