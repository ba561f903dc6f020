// One row of the notebook tree: its icon and title (or the name entry while it is being named),
// and the "⋯" button of its menu. A click on the title waits a moment so that a double click
// can rename instead of opening; a double press never starts a drag.
import { useRef, type DragEvent, type KeyboardEvent, type ReactNode } from 'react';
import type { TreeNode } from '../../notebook/types';
import { translate as t } from '../../i18n/i18n';
import type { DropZone } from '../../tree/interaction';
import type { Row } from '../../tree/views';

export const ROW_HEIGHT = 30;
export const DRAG_TYPE = 'application/x-velmora-tree-node';

export interface DisplayRow extends Row {
  /** The row of an item being created, not yet in the notebook. */
  provisional?: boolean;
}

/** What a row asks of the tree around it. */
export interface RowHandlers {
  onKeyDown(event: KeyboardEvent<HTMLDivElement>, index: number): void;
  onFocused(id: string): void;
  /** A click on the title: opens after a pause a double click may cancel. */
  onTitleClick(node: TreeNode): void;
  onActivate(node: TreeNode): void;
  onRename(node: TreeNode): void;
  /** The row's menu, at a point of the window or under the row (from the keyboard or "⋯"). */
  onMenu(node: TreeNode, at: { x: number; y: number } | null, from: HTMLElement): void;
  onDragStart(event: DragEvent, node: TreeNode): boolean;
  onDragEnd(): void;
  onDragOver(event: DragEvent, node: TreeNode): void;
  onDragLeave(node: TreeNode): void;
  onDrop(event: DragEvent, node: TreeNode): void;
}

interface Props {
  row: DisplayRow;
  index: number;
  active: boolean;
  tabbable: boolean;
  expanded: boolean;
  dragging: boolean;
  drop: DropZone | undefined;
  canDrag: boolean;
  /** Whether a name entry is open anywhere in the tree (clicks then do nothing). */
  entryOpen: boolean;
  menuOpen: boolean;
  /** The name entry, when this row is the one being named. */
  nameEntry: ReactNode | null;
  handlers: RowHandlers;
}

function indent(depth: number): number {
  return 8 + 12 * Math.min(depth, 5);
}

function rowIcon(node: TreeNode, open: boolean): string {
  if (node.kind === 'lesson') return '▤';
  return open ? '▾ ▱' : '▸ ▱';
}

export function TreeRow({ row, index, active, tabbable, expanded, dragging, drop, canDrag, entryOpen, menuOpen, nameEntry, handlers }: Props) {
  const { node, provisional } = row;
  const noDrag = useRef(false);
  return (
    <div
      data-row-id={node.id}
      role="treeitem"
      aria-level={row.depth + 1}
      aria-selected={active}
      aria-expanded={node.kind === 'folder' ? expanded : undefined}
      tabIndex={tabbable && !provisional ? 0 : -1}
      className={`tree-row${active ? ' is-active' : ''}${provisional ? ' is-provisional' : ''}${dragging ? ' is-dragging' : ''}`}
      data-drop={drop}
      style={{ top: index * ROW_HEIGHT, paddingLeft: indent(row.depth) }}
      draggable={canDrag && !provisional}
      onFocus={(event) => {
        if (event.target === event.currentTarget && !provisional) handlers.onFocused(node.id);
      }}
      onKeyDown={(event) => handlers.onKeyDown(event, index)}
      onMouseDown={(event) => {
        noDrag.current = event.detail > 1;
        if (event.detail > 1) event.preventDefault();
      }}
      onClick={(event) => {
        // Only the primary button opens or toggles; a secondary press is for the menu.
        if (event.button !== 0 || entryOpen || provisional) return;
        if ((event.target as HTMLElement).closest('button, .tree-name-entry')) return;
        if ((event.target as HTMLElement).closest('.tree-title')) {
          if (event.detail === 1) handlers.onTitleClick(node);
          return;
        }
        handlers.onActivate(node);
      }}
      onDoubleClick={(event) => {
        if (!(event.target as HTMLElement).closest('.tree-title') || provisional) return;
        handlers.onRename(node);
      }}
      onContextMenu={(event) => {
        if (provisional) return;
        if ((event.target as HTMLElement).closest('.tree-name-entry')) return;
        event.preventDefault();
        handlers.onMenu(node, { x: event.clientX, y: event.clientY }, event.currentTarget);
      }}
      onDragStart={(event) => {
        if (noDrag.current || !handlers.onDragStart(event, node)) event.preventDefault();
      }}
      onDragEnd={handlers.onDragEnd}
      onDragOver={(event) => handlers.onDragOver(event, node)}
      onDragLeave={(event) => {
        if (!event.currentTarget.contains(event.relatedTarget as Node)) handlers.onDragLeave(node);
      }}
      onDrop={(event) => handlers.onDrop(event, node)}
    >
      <span className="tree-icon" aria-hidden="true">
        {rowIcon(node, expanded)}
      </span>
      {nameEntry ?? (
        <>
          <span className="tree-title" title={node.title}>
            {node.title}
          </span>
          <button
            type="button"
            className="tree-row-actions"
            aria-label={t('Azioni: {{v0}}', { v0: node.title })}
            aria-haspopup="menu"
            aria-expanded={menuOpen}
            tabIndex={-1}
            disabled={entryOpen}
            onClick={(event) => {
              const rect = event.currentTarget.getBoundingClientRect();
              handlers.onMenu(node, { x: Math.round(rect.left), y: Math.round(rect.bottom + 2) }, event.currentTarget.parentElement!);
            }}
          >
            ⋯
          </button>
        </>
      )}
    </div>
  );
}
