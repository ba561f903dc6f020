import type { NotebookSession } from '../shell/session';
import type { Workspace } from '../notebook/types';
import { LessonCanvasView } from '../canvas/LessonCanvasView';

interface Props {
  session: NotebookSession;
  workspace: Workspace;
  disabled: boolean;
}

/** The active lesson: its title header and canvas. */
export function Editor({ session, workspace, disabled }: Props) {
  return <LessonCanvasView session={session} workspace={workspace} disabled={disabled} />;
}
