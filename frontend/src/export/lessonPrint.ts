// Printing a lesson and saving it as PDF: the lesson on screen is copied into a print job, the
// view lays it out for paper (printLayout.ts), and once the layout and its images are ready the
// native side prints the page — through the print dialog, or into a PDF file chosen in the save
// dialog without any print dialog.
import type { CommandHost } from '../repository/repository';
import type { NotebookSession } from '../shell/session';
import { deepCopy, type Lesson, type Workspace } from '../notebook/types';
import { messageOf } from '../i18n/display';
import { StateStore } from '../shell/stateStore';

export type PrintMode = 'print' | 'pdf';
export const PDF_SAVED = 'Lezione esportata: {{v0}}';

export interface PrintJob {
  id: number;
  mode: PrintMode;
  lesson: Lesson;
  title: string;
  /** The folders above the lesson, outermost first. */
  path: string[];
}

export interface PrintState {
  job: PrintJob | null;
  message: { key: string; path: string } | null;
  error: string | null;
}

/** The folder titles above the active lesson, outermost first (trash and cycles ignored). */
export function folderPath(workspace: Workspace): string[] {
  const nodes = new Map((workspace.navigation?.nodes ?? []).map((node) => [node.id, node]));
  const path: string[] = [];
  const seen = new Set<string>();
  let parent = nodes.get(workspace.id)?.parentId ?? null;
  while (parent !== null && !seen.has(parent)) {
    seen.add(parent);
    const node = nodes.get(parent);
    if (!node) break;
    path.unshift(node.title);
    parent = node.parentId;
  }
  return path;
}

export class LessonPrint extends StateStore<PrintState> {
  private next = 1;

  constructor(
    private readonly host: CommandHost,
    private readonly session: NotebookSession,
    private readonly native: boolean,
  ) {
    super({ job: null, message: null, error: null });
  }

  /** Lays out the lesson on screen for paper; the view calls ready() when it can be printed. */
  start(mode: PrintMode): void {
    if (this.state.job !== null || !this.native) return;
    const workspace = this.session.snapshot().workspace;
    if (workspace === null) return;
    const { navigation: _navigation, ...lesson } = workspace;
    this.set({
      job: { id: this.next++, mode, lesson: deepCopy(lesson) as Lesson, title: workspace.title, path: folderPath(workspace) },
      message: null,
      error: null,
    });
  }

  /** The layout of job `id` is on the page: print it, then take the layout away. */
  async ready(id: number): Promise<void> {
    const job = this.state.job;
    if (job === null || job.id !== id) return;
    try {
      const answer = await this.host.invoke<{ path?: string } | boolean | null>('print_lesson', { mode: job.mode, title: job.title });
      const saved = job.mode === 'pdf' && answer !== null && typeof answer === 'object';
      this.set({ job: null, message: saved ? { key: PDF_SAVED, path: String(answer.path ?? '') } : null, error: null });
    } catch (error) {
      this.set({ job: null, message: null, error: messageOf(error) });
    }
  }

  /** The layout could not be made (an image that cannot be read, for example). */
  failed(id: number, error: unknown): void {
    if (this.state.job?.id !== id) return;
    this.set({ job: null, message: null, error: messageOf(error) });
  }

  dismiss(): void {
    if (this.state.job === null) this.set({ job: null, message: null, error: null });
  }
}
