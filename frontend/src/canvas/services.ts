// What the canvas offers the views placed on it (canvas images among them): the selected card,
// the last pointer position in world coordinates, toggling a bubble, the hover preview and the
// canvas element. Any element inside the world layer that carries "data-anchor-id" and
// "data-bubble-id" is joined to its open bubble by a line, like an inline anchor.
import { createContext, useContext } from 'react';
import type { Point } from '../notebook/types';
import type { CardRef } from './cards';

export interface CanvasServices {
  selected: CardRef | null;
  select(card: CardRef | null): void;
  /** The last pointer position over the canvas in world coordinates, if the pointer was there. */
  pointer(): Point | null;
  /** Opens or closes a bubble as its anchor does; refused (false) while image jobs run and it is open. */
  toggleBubble(bubbleId: string): boolean;
  /** Shows the preview of a bubble beside `element`, or hides it when `element` is null. */
  preview(bubbleId: string, element: HTMLElement | null): void;
  canvasElement(): HTMLElement | null;
}

export const CanvasServicesContext = createContext<CanvasServices | null>(null);

/** The services of the canvas around the caller; null outside a canvas. */
export function useCanvasServices(): CanvasServices | null {
  return useContext(CanvasServicesContext);
}
