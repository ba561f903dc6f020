// The layer above everything on the canvas where a selected item draws its tools. An item's own
// stacking order (an image sent back behind another) must never hide the tools it is being
// edited with, so they are drawn here, in world coordinates, rather than inside the item.
import { createContext } from 'react';

/** The element of the tools layer in the world, once mounted; null before. */
export const ToolsLayer = createContext<HTMLElement | null>(null);

/** Presses on the layer's contents are the tools', never the background's. */
export const TOOLS_LAYER_ITEM = 'canvas-tools';
