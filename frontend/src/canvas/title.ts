// Renaming the active lesson: its own title and its node in the tree change together, since the
// document check requires them to agree.
import type { Workspace } from '../notebook/types';

export const TITLE_LIMIT = 500;

/** The rename as a notebook change; a blank or over-long title leaves the notebook unchanged. */
export function renameActiveLesson(workspace: Workspace, title: string, stamp: string): Workspace {
  const value = title.trim();
  // Counted in Unicode scalar values, as the archive counts them: 500 emoji are 500 characters.
  if (value === '' || Array.from(value).length > TITLE_LIMIT || value === workspace.title) return workspace;
  const navigation = workspace.navigation;
  return {
    ...workspace,
    title: value,
    ...(navigation
      ? {
          navigation: {
            ...navigation,
            nodes: navigation.nodes.map((node) =>
              node.id === workspace.id ? { ...node, title: value, updatedAt: stamp } : node,
            ),
          },
        }
      : {}),
  };
}
