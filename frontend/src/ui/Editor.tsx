import { useMemo } from 'react';
import type { NotebookSession } from '../shell/session';
import type { Workspace } from '../notebook/types';
import { LessonCanvasView } from '../canvas/LessonCanvasView';
import { maybeMedia } from '../media/media';
import { BubbleMediaContext } from '../media/mediaContext';
import { bubbleMediaFor } from '../media/bubbleMedia';

interface Props {
  session: NotebookSession;
  workspace: Workspace;
  disabled: boolean;
}

/** The active lesson: its title header and canvas, with what bubbles need for pasted images. */
export function Editor({ session, workspace, disabled }: Props) {
  const bubbleMedia = useMemo(() => {
    const media = maybeMedia();
    return media ? bubbleMediaFor(session, media) : null;
  }, [session]);
  return (
    <BubbleMediaContext.Provider value={bubbleMedia}>
      <LessonCanvasView session={session} workspace={workspace} disabled={disabled} />
    </BubbleMediaContext.Provider>
  );
}
