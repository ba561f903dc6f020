// The paper copy of a lesson: while a print job runs, a layout of the whole canvas is put on the
// page (hidden on screen, the only thing the print style sheet shows): cards with their rich text,
// canvas images with their numbered points, open bubbles, anchor markers and lines, in light
// colours, scaled to the page width and split into A4 pages with the title and folder path on top
// and the page number at the foot. Text stays text.
import './print.css';
import { useEffect, useSyncExternalStore } from 'react';
import type { CommandHost } from '../repository/repository';
import type { Lesson } from '../notebook/types';
import { renderStaticText } from '../richtext/staticText';
import { ASSET_ATTRIBUTE } from '../richtext/bubblePaste';
import { curvePath, lineTarget } from '../canvas/lines';
import { translate as t } from '../i18n/i18n';
import { display } from '../i18n';
import { Modal } from '../ui/sidebar/Modal';
import { planPages, type Box, type PrintPlan } from './printLayout';
import type { LessonPrint, PrintJob } from './lessonPrint';

/** A4 at 96 px per inch with 10 mm margins, a little short so a page never spills onto the next. */
export const PAGE_WIDTH = 718;
export const PAGE_HEIGHT = 1040;
const HEADER = 56;
const FOOTER = 28;
export const PAGE_ROOM = PAGE_HEIGHT - HEADER - FOOTER;
export const PRINT_ROOT_ID = 'velmora-print';

function element<K extends keyof HTMLElementTagNameMap>(tag: K, className: string): HTMLElementTagNameMap[K] {
  const node = document.createElement(tag);
  node.className = className;
  return node;
}

function place(node: HTMLElement, x: number, y: number, width: number, minHeight?: number): void {
  node.style.left = `${x}px`;
  node.style.top = `${y}px`;
  node.style.width = `${width}px`;
  if (minHeight !== undefined) node.style.minHeight = `${minHeight}px`;
  node.dataset.box = 'true';
}

function card(kind: 'block' | 'bubble', title: string, content: Lesson['blocks'][number]['content']): HTMLElement {
  const node = element('article', `print-card print-${kind}`);
  if (title !== '') {
    const heading = element(kind === 'block' ? 'h2' : 'h3', 'print-card-title');
    heading.textContent = title;
    node.appendChild(heading);
  }
  const body = element('div', 'print-card-body');
  renderStaticText(body, kind, content, title);
  node.appendChild(body);
  return node;
}

/** Every item of the lesson at its canvas place, unscaled. */
function buildWorld(lesson: Lesson): HTMLElement {
  const world = element('div', 'print-world');
  for (const block of lesson.blocks) {
    const node = card('block', block.title, block.content);
    place(node, block.position.x, block.position.y, block.width, block.height);
    world.appendChild(node);
  }
  for (const image of [...(lesson.images ?? [])].sort((a, b) => a.layer - b.layer)) {
    const figure = element('figure', 'print-image');
    place(figure, image.position.x, image.position.y, image.width);
    const picture = element('img', 'print-image-picture');
    picture.setAttribute(ASSET_ATTRIBUTE, image.assetId);
    picture.alt = '';
    figure.appendChild(picture);
    image.anchors.forEach((anchor, index) => {
      const point = element('span', 'print-point');
      point.textContent = String(index + 1);
      point.style.left = `${anchor.x * 100}%`;
      point.style.top = `${anchor.y * 100}%`;
      point.dataset.bubbleId = anchor.bubbleId;
      figure.appendChild(point);
    });
    world.appendChild(figure);
  }
  for (const bubble of Object.values(lesson.bubbles)) {
    if (!bubble.open) continue;
    const node = card('bubble', bubble.title, bubble.content);
    place(node, bubble.position.x, bubble.position.y, bubble.width, bubble.height);
    world.appendChild(node);
  }
  return world;
}

async function loadImages(world: HTMLElement, host: CommandHost, urls: string[]): Promise<void> {
  const cache = new Map<string, string>();
  const pictures = [...world.querySelectorAll<HTMLImageElement>(`img[${ASSET_ATTRIBUTE}]`)];
  await Promise.all(
    pictures.map(async (picture) => {
      const hash = picture.getAttribute(ASSET_ATTRIBUTE) ?? '';
      let url = cache.get(hash);
      if (url === undefined) {
        const bytes = await host.invoke<Uint8Array>('read_asset', { hash });
        url = URL.createObjectURL(new Blob([bytes.slice().buffer]));
        urls.push(url);
        cache.set(hash, url);
      }
      picture.src = url;
      await picture.decode().catch(() => undefined);
    }),
  );
}

/** The boxes of every item and the lines from anchors to their open bubbles, in canvas units. */
function measure(world: HTMLElement, lesson: Lesson): { boxes: Box[]; lines: string[] } {
  const origin = world.getBoundingClientRect();
  const relative = (rect: DOMRect): Box => ({
    left: rect.left - origin.left,
    top: rect.top - origin.top,
    right: rect.right - origin.left,
    bottom: rect.bottom - origin.top,
  });
  const boxes = [...world.querySelectorAll<HTMLElement>('[data-box]')].map((node) => relative(node.getBoundingClientRect()));
  const lines: string[] = [];
  if (lesson.showLines) {
    for (const anchor of world.querySelectorAll<HTMLElement>('[data-bubble-id]')) {
      const bubble = lesson.bubbles[anchor.dataset.bubbleId ?? ''];
      if (!bubble?.open) continue;
      const box = relative(anchor.getBoundingClientRect());
      lines.push(curvePath({ x: (box.left + box.right) / 2, y: (box.top + box.bottom) / 2 }, lineTarget(bubble)));
    }
  }
  return { boxes, lines };
}

function drawLines(world: HTMLElement, lines: string[]): void {
  if (lines.length === 0) return;
  const svg = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
  svg.setAttribute('class', 'print-lines');
  svg.setAttribute('width', '1');
  svg.setAttribute('height', '1');
  for (const d of lines) {
    const path = document.createElementNS('http://www.w3.org/2000/svg', 'path');
    path.setAttribute('d', d);
    svg.appendChild(path);
  }
  world.prepend(svg);
}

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
  const state = useSyncExternalStore(
    (listener) => printer.subscribe(listener),
    () => printer.snapshot(),
  );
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
  const state = useSyncExternalStore(
    (listener) => printer.subscribe(listener),
    () => printer.snapshot(),
  );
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
