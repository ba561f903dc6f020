// Small valid notebooks for tests.
import type { Lesson, TreeNode, Workspace } from '../notebook/types';

export const STAMP = '2024-01-01T00:00:00.000Z';

export function lessonNode(id: string, title: string, order = 0, parentId: string | null = null): TreeNode {
  return { id, kind: 'lesson', title, parentId, order, expanded: false, createdAt: STAMP, updatedAt: STAMP, deletedAt: null };
}

export function makeLesson(id: string, title: string, text = 'testo'): Lesson {
  return {
    version: 1,
    id,
    title,
    blocks: [
      {
        id: `${id}-block`,
        title: 'Blocco',
        position: { x: 0, y: 0 },
        width: 520,
        content: { type: 'doc', content: [{ type: 'paragraph', content: [{ type: 'text', text }] }] },
      },
    ],
    bubbles: {},
    images: [],
    viewport: { x: 0, y: 0, zoom: 1 },
    showLines: true,
  };
}

/** A notebook whose active lesson is "l0" and whose other lessons are l1…l(n-1). */
export function notebook(lessons: number, lazy = false): Workspace {
  const active = makeLesson('l0', 'Lezione 0');
  const documents: Record<string, Lesson> = {};
  const nodes = [lessonNode('l0', 'Lezione 0', 0)];
  for (let i = 1; i < lessons; i += 1) {
    nodes.push(lessonNode(`l${i}`, `Lezione ${i}`, i));
    if (!lazy) documents[`l${i}`] = makeLesson(`l${i}`, `Lezione ${i}`);
  }
  const workspace: Workspace = {
    ...active,
    version: 1,
    archiveId: 'archive-test',
    assets: {},
    navigation: { nodes, documents },
  };
  if (lazy) workspace.navigation!.lazy = true;
  return workspace;
}

export function withText(lesson: Lesson, text: string): Lesson {
  return {
    ...lesson,
    blocks: [{ ...lesson.blocks[0]!, content: { type: 'doc', content: [{ type: 'paragraph', content: [{ type: 'text', text }] }] } }],
  };
}
