// The bubble media of the editor page, handed down to every bubble's rich text:
//
//   <BubbleMediaContext.Provider value={bubbleMediaFor(session, media())}> … </…>
import { createContext } from 'react';
import type { BubbleMedia } from './bubbleMedia';

export const BubbleMediaContext = createContext<BubbleMedia | null>(null);
