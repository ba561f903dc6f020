// The paper copy of a lesson: while a print job runs, a layout of the whole canvas is put on the
// page (hidden on screen, the only thing the print style sheet shows): cards with their rich text,
// canvas images with their numbered points, open bubbles, anchor markers and lines, in light
// colours, scaled to the page width and split into A4 pages with the title and folder path on top
// and the page number at the foot. Text stays text.
import './print.css';
import { useEffect } from 'react';
import type { CommandHost } from '../repository/repository';
import { translate as t } from '../i18n/i18n';
import { display } from '../i18n';
import { Modal } from '../ui/sidebar/Modal';
import { planPages, type PrintPlan } from './printLayout';
import { buildWorld, drawLines, element, loadImages, measure } from './canvasLayout';
import type { LessonPrint, PrintJob } from './lessonPrint';
import { useStore } from '../ui/hooks';

/** A4 at 96 px per inch with 10 mm margins, a little short so a page never spills onto the next. */
export const PAGE_WIDTH = 718;
export const PAGE_HEIGHT = 1040;
const HEADER = 56;
const FOOTER = 28;
export const PAGE_ROOM = PAGE_HEIGHT - HEADER - FOOTER;
export const PRINT_ROOT_ID = 'velmora-print';

function buildPages(root: HTMLElement, world: HTMLElement, plan: PrintPlan, job: PrintJob): void {
  const offset = Math.max(0, (PAGE_WIDTH - plan.width * plan.scale) / 2);
  plan.pages.forEach((page, index) => {
    const sheet = element('section', 'print-page');
    const header = element('header', 'print-header');
    const title = element('h1', 'print-title');
    title.textContent = job.title === '' ? t('Senza titolo') : job.title;
    header.appendChild(title);
    if (job.path.length > 0) {
      const path = element('p', 'print-path');
      path.textContent = job.path.join(' / ');
      header.appendChild(path);
    }
    // Only this page's share of the canvas shows.
    const clip = element('div', 'print-clip');
    clip.style.height = `${Math.min(PAGE_ROOM, (page.bottom - page.top) * plan.scale)}px`;
    const copy = world.cloneNode(true) as HTMLElement;
    copy.style.transform = `translate(${offset - plan.left * plan.scale}px, ${-page.top * plan.scale}px) scale(${plan.scale})`;
    clip.appendChild(copy);
    const footer = element('footer', 'print-footer');
    footer.textContent = `${index + 1} / ${plan.pages.length}`;
    sheet.append(header, clip, footer);
    root.appendChild(sheet);
  });
}

/** Lays out the job of `printer`, if any, and tells it when the page can be printed. */
export function PrintView({ printer, host }: { printer: LessonPrint; host: CommandHost }) {
  const state = useStore(printer);
  const job = state.job;
  useEffect(() => {
    if (job === null) return undefined;
    const root = element('div', 'print-root');
    root.id = PRINT_ROOT_ID;
    document.body.appendChild(root);
    const urls: string[] = [];
    let gone = false;
    void (async () => {
      const world = buildWorld(job.lesson);
      root.appendChild(world);
      await loadImages(world, host, urls);
      if (gone) return;
      const { boxes, lines } = measure(world, job.lesson);
      drawLines(world, lines);
      world.remove();
      buildPages(root, world, planPages(boxes, PAGE_WIDTH, PAGE_ROOM), job);
      await Promise.all([...root.querySelectorAll('img')].map((picture) => picture.decode().catch(() => undefined)));
      if (!gone) await printer.ready(job.id);
    })().catch((error: unknown) => printer.failed(job.id, error));
    return () => {
      gone = true;
      root.remove();
      for (const url of urls) URL.revokeObjectURL(url);
    };
  }, [job, host, printer]);
  return null;
}

/** Where a saved PDF went, or why the print failed. */
export function PrintOutcomeDialog({ printer }: { printer: LessonPrint }) {
  const state = useStore(printer);
  if (state.job !== null || (state.message === null && state.error === null)) return null;
  const title = t('Stampa ed esporta lezione');
  return (
    <Modal label={title} role={state.error !== null ? 'alertdialog' : 'dialog'} onClose={() => printer.dismiss()}>
      <h3>{title}</h3>
      {state.error !== null ? (
        <p className="inline-error">{display(state.error)}</p>
      ) : (
        <p className="message" title={state.message!.path}>
          {t(state.message!.key, { v0: state.message!.path })}
        </p>
      )}
      <div className="action-row">
        <button type="button" onClick={() => printer.dismiss()}>
          {t('Chiudi')}
        </button>
      </div>
    </Modal>
  );
}
