// The paper layout of a lesson's canvas: one scale for the whole canvas so that it fills the page
// width (never larger than on screen, never so small that text becomes unreadable), and page
// breaks placed above any card that a break would otherwise cut in half. Pure geometry: the view
// measures the cards and draws the pages.

/** A card, image or bubble as drawn on the canvas, in canvas units. */
export interface Box {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

export interface Page {
  top: number;
  bottom: number;
}

export interface PrintPlan {
  scale: number;
  /** The canvas area that is printed (the union of every box). */
  left: number;
  top: number;
  width: number;
  height: number;
  pages: Page[];
}

/** Below this scale, text of the usual size becomes hard to read on paper. */
export const MIN_SCALE = 0.45;
/** A page shorter than this share of a full page is not worth keeping a card whole. */
export const MIN_PAGE_SHARE = 0.3;

/**
 * Plans the pages for boxes drawn on paper `pageWidth` wide with `pageHeight` of room per page
 * (both in the paper's CSS pixels). An empty canvas gives one empty page.
 */
export function planPages(boxes: readonly Box[], pageWidth: number, pageHeight: number): PrintPlan {
  if (boxes.length === 0) return { scale: 1, left: 0, top: 0, width: 0, height: 0, pages: [{ top: 0, bottom: pageHeight }] };
  const left = Math.min(...boxes.map((box) => box.left));
  const top = Math.min(...boxes.map((box) => box.top));
  const right = Math.max(...boxes.map((box) => box.right));
  const bottom = Math.max(...boxes.map((box) => box.bottom));
  const width = Math.max(right - left, 1);
  const scale = Math.min(1, Math.max(MIN_SCALE, pageWidth / width));
  const room = pageHeight / scale;

  const pages: Page[] = [];
  let start = top;
  while (start < bottom - 0.5) {
    let end = start + room;
    if (end < bottom) {
      // Move the break up to the top of every card it would cut, as long as the page keeps a
      // sensible height; a card taller than a page is cut wherever it must be.
      for (;;) {
        const cut = boxes.filter((box) => box.top > start && box.top < end && box.bottom > end);
        if (cut.length === 0) break;
        const above = Math.min(...cut.map((box) => box.top));
        if (above - start < room * MIN_PAGE_SHARE) break;
        end = above;
      }
    }
    pages.push({ top: start, bottom: Math.min(end, bottom) });
    start = end;
  }
  return { scale, left, top, width, height: bottom - top, pages };
}
