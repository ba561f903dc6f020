// What a card may ask of the canvas. The canvas hands every card one stable object, so a card
// re-renders only when its own data, selection or live drag value changes.
import type { PointerEvent as ReactPointerEvent } from 'react';
import type { Bubble, RichNode } from '../notebook/types';
import type { AnchorHooks } from '../richtext/extensions';
import type { ClipboardContext } from '../richtext/RichTextView';
import type { CardRef } from './cards';
import type { Axes, Size } from './tools';

export interface CardActions {
  select(card: CardRef): void;
  /** A press on a card header: starts moving the card. */
  startMove(event: ReactPointerEvent<HTMLElement>, card: CardRef): void;
  /** A press on a resize handle; `drawn` is the card's current drawn size. */
  startResize(event: ReactPointerEvent<HTMLElement>, card: CardRef, axes: Axes, drawn: Size): void;
  /** Arrow keys on a resize handle; returns whether the key was used. */
  keyResize(card: CardRef, axes: Axes, key: string, shift: boolean, drawn: Size): boolean;
  setBlockContent(id: string, content: RichNode): void;
  setBubbleContent(id: string, content: RichNode): void;
  /** Why the lesson could not take this content for the block or bubble (null: it can). */
  contentRefusal(kind: 'block' | 'bubble', id: string, content: RichNode): string | null;
  setBubbleTitle(id: string, title: string): void;
  closeBubble(id: string): void;
  /** Adds the bubble of an anchor about to be inserted (at `at` on screen, when known), and selects it. */
  addAnchorBubble(bubbleId: string, at: { x: number; y: number } | null): void;
  anchors: AnchorHooks;
  clipboard: ClipboardContext;
  /** Opens the card's own menu at a window point (a right-click, the menu key, its "⋯" button). */
  cardMenu(at: { x: number; y: number }, card: CardRef): void;
}

/** The live value of a card while a pointer tool changes it (drawn, not yet committed). */
export interface LiveCard {
  x: number;
  y: number;
  width: number;
  height: number | undefined;
}

export function liveOfBubble(bubble: Bubble): LiveCard {
  return { x: bubble.position.x, y: bubble.position.y, width: bubble.width, height: bubble.height };
}
