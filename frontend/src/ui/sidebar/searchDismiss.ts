// When the open search results give way to what the user does elsewhere on the page.

/** The part of a DOM node the decision reads (an Element, or a stand-in in the unit tests). */
export interface Place {
  closest(selector: string): unknown;
}

export interface PageEvent {
  type: string;
  key?: string;
  isComposing?: boolean;
  target: unknown;
}

const MODAL = '[aria-modal="true"]';

function isPlace(value: unknown): value is Place {
  return typeof value === 'object' && value !== null && typeof (value as Place).closest === 'function';
}

/**
 * Whether a page event closes the results: a press outside the search, or Escape wherever the
 * focus is. The search handles its own keys, and a confirmation owns its clicks and its Escape
 * (the results are hidden beneath it and come back when it is answered).
 */
export function dismisses(event: PageEvent, inSearch: (target: unknown) => boolean, modalOpen: boolean): boolean {
  if (inSearch(event.target)) return false;
  const inModal = isPlace(event.target) && event.target.closest(MODAL) !== null;
  if (event.type === 'pointerdown') return !inModal;
  if (event.type === 'keydown') return event.key === 'Escape' && event.isComposing !== true && !inModal && !modalOpen;
  return false;
}

export const MODAL_SELECTOR = MODAL;
