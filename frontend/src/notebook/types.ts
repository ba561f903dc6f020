// The notebook as the editor holds it in memory: the active lesson at the top level, the tree
// and the other lessons under `navigation`. Unknown members are carried along untouched.

export interface Point {
  x: number;
  y: number;
}

export interface RichMark {
  type: string;
  attrs?: Record<string, unknown>;
}

export interface RichNode {
  type: string;
  content?: RichNode[];
  marks?: RichMark[];
  attrs?: Record<string, unknown>;
  text?: string;
}

export interface Block {
  id: string;
  title: string;
  position: Point;
  width: number;
  height?: number;
  content: RichNode;
  [extra: string]: unknown;
}

export interface Bubble {
  id: string;
  title: string;
  position: Point;
  width: number;
  height: number;
  open: boolean;
  content: RichNode;
  recovered?: boolean;
  [extra: string]: unknown;
}

export interface ImageAnchor {
  id: string;
  bubbleId: string;
  x: number;
  y: number;
}

export interface CanvasImage {
  id: string;
  assetId: string;
  position: Point;
  width: number;
  layer: number;
  anchors: ImageAnchor[];
  [extra: string]: unknown;
}

export interface AssetMeta {
  id: string;
  mime: 'image/png' | 'image/jpeg';
  width: number;
  height: number;
  byteLength: number;
}

export interface TreeNode {
  id: string;
  kind: 'folder' | 'lesson';
  title: string;
  parentId: string | null;
  order: number;
  expanded: boolean;
  createdAt: string;
  updatedAt: string;
  deletedAt: string | null;
}

export interface Lesson {
  version?: number;
  id: string;
  title: string;
  archiveId?: string;
  blocks: Block[];
  bubbles: Record<string, Bubble>;
  viewport: Point & { zoom: number };
  showLines: boolean;
  assets?: Record<string, AssetMeta>;
  images?: CanvasImage[];
  [extra: string]: unknown;
}

export interface Navigation {
  nodes: TreeNode[];
  documents: Record<string, Lesson>;
  lazy?: boolean;
}

export interface Workspace extends Lesson {
  version: 1;
  navigation?: Navigation;
}

/** The fields that belong to the active lesson when it is moved in or out of `documents`. */
export const LESSON_FIELDS = ['id', 'title', 'blocks', 'bubbles', 'images', 'viewport', 'showLines'] as const;

export function deepCopy<T>(value: T): T {
  return structuredClone(value);
}
