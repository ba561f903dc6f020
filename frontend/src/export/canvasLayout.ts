// The whole canvas of a lesson laid out once more, outside the canvas view, for the ways out
// (paper and picture): cards with their rich text, canvas images with their numbered points, open
// bubbles, and the lines from points to their bubbles, in light colours (print.css), each item at
// its canvas place. Text stays text and images are the stored originals.
import type { CommandHost } from '../repository/repository';
import type { Lesson } from '../notebook/types';
import { renderStaticText } from '../richtext/staticText';
import { ASSET_ATTRIBUTE } from '../richtext/bubblePaste';
import { curvePath, lineTarget } from '../canvas/lines';
import type { Box } from './printLayout';

export function element<K extends keyof HTMLElementTagNameMap>(tag: K, className: string): HTMLElementTagNameMap[K] {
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
export function buildWorld(lesson: Lesson): HTMLElement {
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

export async function loadImages(world: HTMLElement, host: CommandHost, urls: string[]): Promise<void> {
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
export function measure(world: HTMLElement, lesson: Lesson): { boxes: Box[]; lines: string[] } {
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

export function drawLines(world: HTMLElement, lines: string[]): void {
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
  // Above the cards and images they cross, as on the canvas, and below the open bubbles they lead to.
  world.insertBefore(svg, world.querySelector('.print-bubble'));
}
