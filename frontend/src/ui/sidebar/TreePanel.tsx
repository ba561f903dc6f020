// The notebook tree in the sidebar: a virtualised list of the visible rows with roving focus,
// the rows' context menus, the name entry for creating and renaming, drag and drop, the trash and
// the move and trash dialogs. Every change is a tree operation run through the session.
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, useSyncExternalStore, type DragEvent, type KeyboardEvent } from 'react';
import type { NotebookSession } from '../../shell/session';
import type { TreeNode, Workspace } from '../../notebook/types';
import { translate as t } from '../../i18n/i18n';
import { display } from '../../i18n';
import { messageOf } from '../../i18n/display';
import { useLanguage } from '../hooks';
import {
  checkTitle,
  createItem,
  duplicateLesson,
  moveDown,
  moveItem,
  moveToTrash,
  moveUp,
  openLesson,
  renameItem,
  restoreItem,
  rootLessonNode,
} from '../../tree/operations';
import { ancestry, newItemParent, subtreeIds, trashTops, visibleRows } from '../../tree/views';
import { canDropOn, dropMove, dropZone, treeKey, type DropZone } from '../../tree/interaction';
import { reveal } from '../../tree/reveal';
import { newId } from '../../notebook/ids';
import { andThen, orThrow, type Result } from '../../notebook/result';
import { closeMenu, menuStore, openMenu, type MenuRequest } from '../menu/contextMenu';
import { registerCommands } from '../../shell/commands';
import { treeEnv } from './treeEnv';
import { DRAG_TYPE, ROW_HEIGHT, TreeRow, type DisplayRow, type RowHandlers } from './TreeRow';
import { TreeNameEntry, type NameEntry } from './TreeNameEntry';
import { MoveDialog, TrashDialog } from './TreeDialogs';
import { moveChoices, rowMenuEntries } from './treeMenu';

export { DRAG_TYPE, ROW_HEIGHT };

const OVERSCAN = 8;
const CLICK_DELAY_MS = 300;
const HOVER_EXPAND_MS = 700;
const EDGE_PX = 40;
const EDGE_STEP_PX = 18;
const NOT_SAVED = 'Non salvato: {{v0}}. Riprova con Invio oppure annulla con Esc.';

interface Props {
  session: NotebookSession;
  workspace: Workspace;
  editing: boolean;
  busy: boolean;
}

/** A tree for a notebook that has none yet: its one lesson at the root. */
function singleLessonTree(workspace: Workspace): TreeNode[] {
  return [rootLessonNode(workspace, '')];
}

/** The visible rows with the provisional row of an item being created, at the end of its folder. */
function rowsWithEntry(nodes: readonly TreeNode[], entry: NameEntry | null, forcedOpen: ReadonlySet<string>): DisplayRow[] {
  if (!entry || entry.mode !== 'create') return visibleRows(nodes);
  const list: DisplayRow[] = visibleRows(nodes, forcedOpen);
  let at = list.length;
  let depth = 0;
  if (entry.parentId !== null) {
    const parentIndex = list.findIndex((row) => row.node.id === entry.parentId);
    if (parentIndex >= 0) {
      depth = list[parentIndex]!.depth + 1;
      at = parentIndex + 1;
      while (at < list.length && list[at]!.depth >= depth) at += 1;
    }
  }
  const node: TreeNode = {
    id: entry.id,
    kind: entry.kind,
    title: entry.title,
    parentId: entry.parentId,
    order: 0,
    expanded: false,
    createdAt: '',
    updatedAt: '',
    deletedAt: null,
  };
  list.splice(at, 0, { node, depth, provisional: true });
  return list;
}

function TreePanelView({ session, workspace, editing, busy }: Props) {
  useLanguage();
  const nodes = workspace.navigation?.nodes ?? null;
  const activeId = workspace.id;
  const [focusedId, setFocusedId] = useState<string | null>(null);
  const [entry, setEntry] = useState<NameEntry | null>(null);
  const [saving, setSaving] = useState(false);
  const [trashTarget, setTrashTarget] = useState<string | null>(null);
  const [moveTarget, setMoveTarget] = useState<string | null>(null);
  const [showTrash, setShowTrash] = useState(false);
  const [drop, setDrop] = useState<{ id: string; zone: DropZone } | null>(null);
  const [dragId, setDragId] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [scrollTop, setScrollTop] = useState(0);
  const [viewHeight, setViewHeight] = useState(400);
  const [focusRequest, setFocusRequest] = useState(0);
  const scroller = useRef<HTMLDivElement>(null);
  const entryRef = useRef<HTMLDivElement>(null);
  const clickTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const hoverTimer = useRef<{ id: string; handle: ReturnType<typeof setTimeout> } | null>(null);
  // The row whose menu was opened last, with the request that opened it: the menu is the app's
  // one context menu, so the row's menu is open exactly while that request is the open one.
  const [rowMenu, setRowMenu] = useState<{ id: string; request: MenuRequest } | null>(null);
  const openRequest = useSyncExternalStore(menuStore.subscribe, menuStore.current);
  const menuId = rowMenu !== null && openRequest === rowMenu.request ? rowMenu.id : null;

  const treeNodes: TreeNode[] = useMemo(() => nodes ?? singleLessonTree(workspace), [nodes, workspace]);

  // While a create entry is open, the folders above its provisional row are shown open.
  const createParent = entry?.mode === 'create' ? entry.parentId : null;
  const forcedOpen = useMemo(
    () => new Set(createParent === null ? [] : ancestry(treeNodes, createParent).map((node) => node.id)),
    [treeNodes, createParent],
  );

  const rows = useMemo(() => rowsWithEntry(treeNodes, entry, forcedOpen), [treeNodes, entry, forcedOpen]);

  const indexOf = useCallback((id: string | null) => (id === null ? -1 : rows.findIndex((row) => row.node.id === id)), [rows]);
  const tabbableId = indexOf(focusedId) >= 0 ? focusedId : (rows[0]?.node.id ?? null);

  // Editing stops being allowed: the name entry goes.
  useEffect(() => {
    if (!editing) setEntry(null);
  }, [editing]);

  useLayoutEffect(() => {
    const element = scroller.current;
    if (!element) return;
    const measure = () => setViewHeight(element.clientHeight || 400);
    measure();
    const observer = typeof ResizeObserver !== 'undefined' ? new ResizeObserver(measure) : null;
    observer?.observe(element);
    return () => observer?.disconnect();
  }, []);

  const cancelClick = () => {
    if (clickTimer.current !== null) clearTimeout(clickTimer.current);
    clickTimer.current = null;
  };

  /** Makes a row the focused one, scrolls it into view and gives it keyboard focus. */
  const focusRow = useCallback(
    (id: string | null) => {
      if (id === null) return;
      setFocusedId(id);
      const index = indexOf(id);
      const element = scroller.current;
      if (element && index >= 0) {
        const top = index * ROW_HEIGHT;
        if (top < element.scrollTop) element.scrollTop = top;
        else if (top + ROW_HEIGHT > element.scrollTop + element.clientHeight) element.scrollTop = top + ROW_HEIGHT - element.clientHeight;
        setScrollTop(element.scrollTop);
      }
      setFocusRequest((n) => n + 1);
    },
    [indexOf],
  );

  useEffect(() => {
    if (focusRequest === 0 || focusedId === null) return;
    const element = scroller.current?.querySelector<HTMLElement>(`[data-row-id="${CSS.escape(focusedId)}"]`);
    if (element && document.activeElement !== element && !entryRef.current?.contains(document.activeElement)) element.focus();
  }, [focusRequest, focusedId, scrollTop]);

  // A search result opened: drop any name entry and show its row.
  const request = useSyncExternalStore(
    (listener) => reveal.subscribe(listener),
    () => reveal.current,
  );
  useEffect(() => {
    if (!request) return;
    setEntry(null);
    closeMenu();
    focusRow(request.treeId);
    // Only a new request moves the focus; rows changing afterwards must not.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [request]);

  /** Runs a tree operation; failures are shown by the session, refusals while busy here. */
  const run = useCallback(
    async (change: (w: Workspace) => Result<Workspace>, persist = false): Promise<boolean> => {
      setNotice(null);
      try {
        await session.run((w) => orThrow(change(w)), { persist });
        return true;
      } catch (error) {
        if (session.snapshot().archiveError === null) setNotice(messageOf(error));
        return false;
      }
    },
    [session],
  );

  const activate = (node: TreeNode) => {
    if (node.kind === 'folder') session.setExpanded(node.id);
    else if (node.id !== activeId) void run((w) => openLesson(w, node.id, treeEnv()));
  };

  const startCreate = (kind: TreeNode['kind'], parentId: string | null) => {
    if (!editing) return;
    closeMenu();
    if (entry && entry.mode === 'create' && entry.kind === kind && entry.parentId === parentId) {
      entryRef.current?.querySelector('input')?.focus();
      return;
    }
    const title = kind === 'folder' ? t('Nuova cartella') : t('Nuova lezione');
    setEntry({ mode: 'create', id: newId(), kind, parentId, title, error: null });
  };

  // Ctrl+N and Ctrl+Shift+N: the same name entry as the tree's own actions, in the folder of the
  // selected row (the row with the focus, else the lesson on screen).
  const createFromKeys = useRef<(kind: TreeNode['kind']) => void>(() => undefined);
  createFromKeys.current = (kind) => {
    const row = document.activeElement?.closest<HTMLElement>('[data-row-id]');
    const selected = row && scroller.current?.contains(row) ? (row.dataset.rowId ?? activeId) : activeId;
    startCreate(kind, newItemParent(treeNodes, selected));
  };
  useEffect(
    () =>
      registerCommands({
        'new-lesson': () => createFromKeys.current('lesson'),
        'new-folder': () => createFromKeys.current('folder'),
      }),
    [],
  );

  const startRename = (node: TreeNode) => {
    if (!editing) return;
    cancelClick();
    closeMenu();
    setEntry({ mode: 'rename', id: node.id, kind: node.kind, parentId: node.parentId, title: node.title, error: null });
  };

  const closeEntry = (current: NameEntry) => {
    setEntry(null);
    if (current.mode === 'rename') focusRow(current.id);
    else focusRow(current.parentId ?? activeId);
  };

  const confirmEntry = async () => {
    if (!entry || saving) return;
    const checked = checkTitle(entry.title);
    if (!checked.ok) {
      setEntry({ ...entry, error: t(checked.error) });
      return;
    }
    const title = checked.value;
    const env = treeEnv();
    const current = entry;
    const change =
      current.mode === 'rename'
        ? (w: Workspace) => renameItem(w, current.id, title, env)
        : (w: Workspace) => {
            const named = andThen(createItem(w, current.kind, current.parentId, current.id, env), (created) => renameItem(created, current.id, title, env));
            return current.kind === 'lesson' ? andThen(named, (created) => openLesson(created, current.id, env)) : named;
          };
    setSaving(true);
    try {
      await session.run((w) => orThrow(change(w)), { persist: true });
      setEntry(null);
      focusRow(current.id);
    } catch (error) {
      setEntry({ ...current, error: t(NOT_SAVED, { v0: display(messageOf(error)) }) });
    } finally {
      setSaving(false);
    }
  };

  // A new name entry is scrolled into view (a provisional row may open far down a long tree).
  const entryId = entry?.id ?? null;
  useLayoutEffect(() => {
    const element = scroller.current;
    const index = indexOf(entryId);
    if (!element || index < 0) return;
    const top = index * ROW_HEIGHT;
    if (top < element.scrollTop || top + ROW_HEIGHT > element.scrollTop + element.clientHeight) {
      element.scrollTop = Math.max(0, top - element.clientHeight / 2);
      setScrollTop(element.scrollTop);
    }
    // Only a new entry scrolls; typing in it must not.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [entryId]);

  // A press outside the name entry cancels it (not while it is being saved).
  useEffect(() => {
    if (!entry) return;
    const onDown = (event: PointerEvent) => {
      if (saving || entryRef.current?.contains(event.target as Node)) return;
      closeEntry(entry);
    };
    document.addEventListener('pointerdown', onDown, true);
    return () => document.removeEventListener('pointerdown', onDown, true);
  });

  const openRowMenu = (node: TreeNode, at: { x: number; y: number } | null, from: HTMLElement) => {
    if (entry !== null) return;
    cancelClick();
    setFocusedId(node.id);
    const rect = from.getBoundingClientRect();
    const place = at ?? { x: Math.round(rect.left + 24), y: Math.round(rect.bottom) };
    const entries = rowMenuEntries(
      node,
      editing,
      {
        create: (kind, parentId) => startCreate(kind, parentId),
        rename: startRename,
        duplicate: (target) => void run((w) => duplicateLesson(w, target.id, treeEnv())),
        chooseMove: (target) => setMoveTarget(target.id),
        moveUp: (target) => void run((w) => moveUp(w, target.id, treeEnv())),
        moveDown: (target) => void run((w) => moveDown(w, target.id, treeEnv())),
        trash: (target) => setTrashTarget(target.id),
      },
      (key) => t(key),
    );
    const row = from.closest<HTMLElement>('[data-row-id]') ?? from;
    const menu: MenuRequest = { x: place.x, y: place.y, label: t('Menu {{v0}}', { v0: node.title }), entries, returnFocus: row };
    setRowMenu({ id: node.id, request: menu });
    openMenu(menu);
  };

  const onRowKey = (event: KeyboardEvent<HTMLDivElement>, index: number) => {
    if (event.target !== event.currentTarget) return;
    const row = rows[index];
    if (!row || row.provisional) return;
    const action = treeKey(event.key, rows, index);
    if (action === null) return;
    cancelClick();
    event.preventDefault();
    switch (action.kind) {
      case 'focus':
        focusRow(rows[action.index]!.node.id);
        break;
      case 'expand':
        session.setExpanded(action.id, action.value);
        break;
      case 'activate':
        activate(row.node);
        break;
      case 'rename':
        if (editing) startRename(row.node);
        break;
      case 'trash':
        if (editing) setTrashTarget(row.node.id);
        break;
      case 'closeMenu':
        closeMenu();
        break;
      case 'none':
        break;
    }
  };

  const clearDrag = () => {
    setDrop(null);
    setDragId(null);
    if (hoverTimer.current) clearTimeout(hoverTimer.current.handle);
    hoverTimer.current = null;
  };

  const onDragOverRow = (event: DragEvent, node: TreeNode) => {
    if (dragId === null || !canDropOn(treeNodes, dragId, node)) return;
    event.preventDefault();
    event.dataTransfer.dropEffect = 'move';
    const rect = (event.currentTarget as HTMLElement).getBoundingClientRect();
    const zone = dropZone((event.clientY - rect.top) / Math.max(1, rect.height), node.kind);
    if (drop?.id !== node.id || drop.zone !== zone) setDrop({ id: node.id, zone });
    const wantsExpand = zone === 'inside' && node.kind === 'folder' && !node.expanded && !subtreeIds(treeNodes, dragId).has(node.id);
    if (wantsExpand && hoverTimer.current?.id !== node.id) {
      if (hoverTimer.current) clearTimeout(hoverTimer.current.handle);
      hoverTimer.current = { id: node.id, handle: setTimeout(() => session.setExpanded(node.id, true), HOVER_EXPAND_MS) };
    } else if (!wantsExpand && hoverTimer.current) {
      clearTimeout(hoverTimer.current.handle);
      hoverTimer.current = null;
    }
  };

  const onDropAt = (event: DragEvent, target: TreeNode | 'root') => {
    event.preventDefault();
    const dragged = event.dataTransfer.getData(DRAG_TYPE) || dragId;
    const zone = target === 'root' ? 'inside' : drop?.id === target.id ? drop.zone : 'inside';
    clearDrag();
    if (!dragged) return;
    const request = dropMove(treeNodes, dragged, target, zone);
    if (request) void run((w) => moveItem(w, dragged, request.parentId, request.beforeId, treeEnv()));
  };

  const canDrag = editing && entry === null;
  const handlers: RowHandlers = {
    onKeyDown: onRowKey,
    onFocused: setFocusedId,
    onTitleClick: (node) => {
      cancelClick();
      clickTimer.current = setTimeout(() => {
        clickTimer.current = null;
        activate(node);
      }, CLICK_DELAY_MS);
    },
    onActivate: activate,
    onRename: (node) => {
      cancelClick();
      startRename(node);
    },
    onMenu: openRowMenu,
    onDragStart: (event, node) => {
      if (!canDrag) return false;
      event.dataTransfer.setData(DRAG_TYPE, node.id);
      event.dataTransfer.effectAllowed = 'move';
      setDragId(node.id);
      return true;
    },
    onDragEnd: clearDrag,
    onDragOver: onDragOverRow,
    onDragLeave: (node) => setDrop((current) => (current?.id === node.id ? null : current)),
    onDrop: (event, node) => onDropAt(event, node),
  };

  const first = Math.max(0, Math.floor(scrollTop / ROW_HEIGHT) - OVERSCAN);
  const last = Math.min(rows.length, Math.ceil((scrollTop + viewHeight) / ROW_HEIGHT) + OVERSCAN);
  const entryIndex = entry ? indexOf(entry.id) : -1;
  const deletedCount = treeNodes.filter((node) => node.deletedAt !== null).length;
  const trashNode = trashTarget === null ? null : (treeNodes.find((node) => node.id === trashTarget) ?? null);
  const moveNode = moveTarget === null ? null : (treeNodes.find((node) => node.id === moveTarget) ?? null);

  return (
    <section className="tree-panel" aria-busy={busy || undefined}>
      <div className="tree-header">
        <h2 className="tree-heading">{t('LEZIONI')}</h2>
        <button
          type="button"
          className="tree-icon-button"
          title={t('Nuova cartella alla radice')}
          aria-label={t('Nuova cartella alla radice')}
          disabled={!editing}
          onClick={() => startCreate('folder', null)}
        >
          + ▸
        </button>
        <button
          type="button"
          className="tree-icon-button"
          title={t('Nuova lezione alla radice')}
          aria-label={t('Nuova lezione alla radice')}
          disabled={!editing}
          onClick={() => startCreate('lesson', null)}
        >
          + ▤
        </button>
      </div>
      {notice !== null && (
        <p className="tree-notice" role="alert">
          {display(notice)}
        </p>
      )}
      <div
        ref={scroller}
        className="tree-scroll"
        role="tree"
        aria-label={t('Lezioni e cartelle')}
        onScroll={(event) => setScrollTop((event.target as HTMLElement).scrollTop)}
        onDragOver={(event) => {
          if (dragId === null) return;
          const rect = event.currentTarget.getBoundingClientRect();
          if (event.clientY - rect.top < EDGE_PX) event.currentTarget.scrollTop -= EDGE_STEP_PX;
          else if (rect.bottom - event.clientY < EDGE_PX) event.currentTarget.scrollTop += EDGE_STEP_PX;
        }}
      >
        <div className="tree-rows" style={{ height: rows.length * ROW_HEIGHT }}>
          {rows.slice(first, last).map((row, offset) => {
            const { node } = row;
            return (
              <TreeRow
                key={node.id}
                row={row}
                index={first + offset}
                active={node.id === activeId}
                tabbable={node.id === tabbableId}
                expanded={node.expanded || forcedOpen.has(node.id)}
                dragging={dragId === node.id}
                drop={drop?.id === node.id ? drop.zone : undefined}
                canDrag={canDrag}
                entryOpen={entry !== null}
                menuOpen={menuId === node.id}
                nameEntry={
                  entry !== null && entry.id === node.id ? (
                    <TreeNameEntry
                      entry={entry}
                      saving={saving}
                      ref={entryRef}
                      onTitle={(title) => setEntry({ ...entry, title })}
                      onConfirm={() => void confirmEntry()}
                      onCancel={() => closeEntry(entry)}
                    />
                  ) : null
                }
                handlers={handlers}
              />
            );
          })}
          {entry?.error && entryIndex >= 0 && (
            <p className="tree-entry-error" role="alert" style={{ top: (entryIndex + 1) * ROW_HEIGHT }}>
              {entry.error}
            </p>
          )}
        </div>
        {editing && (
          <div
            className={`tree-root-strip${drop?.id === 'root' ? ' is-over' : ''}`}
            onDragOver={(event) => {
              if (dragId === null) return;
              event.preventDefault();
              if (drop?.id !== 'root') setDrop({ id: 'root', zone: 'inside' });
            }}
            onDragLeave={() => setDrop((current) => (current?.id === 'root' ? null : current))}
            onDrop={(event) => onDropAt(event, 'root')}
          >
            {t('Radice del quaderno')}
          </div>
        )}
      </div>
      <div className="tree-trash">
        <button type="button" className="tree-trash-toggle" aria-expanded={showTrash} onClick={() => setShowTrash((v) => !v)}>
          {t('♲ Cestino (')}
          {deletedCount})
        </button>
        {showTrash && (
          <ul className="tree-trash-list">
            {trashTops(treeNodes).length === 0 && <li className="tree-trash-empty">{t('Il cestino è vuoto.')}</li>}
            {trashTops(treeNodes).map((node) => (
              <li key={node.id}>
                <span className="tree-icon" aria-hidden="true">
                  {node.kind === 'folder' ? '▱' : '▤'}
                </span>
                <span className="tree-title" title={node.title}>
                  {node.title}
                </span>
                <button type="button" className="secondary tree-restore" disabled={!editing} onClick={() => void run((w) => restoreItem(w, node.id, treeEnv()))}>
                  {t('Ripristina')}
                </button>
              </li>
            ))}
          </ul>
        )}
      </div>
      {trashNode && (
        <TrashDialog
          nodes={treeNodes}
          node={trashNode}
          onClose={() => {
            setTrashTarget(null);
            focusRow(trashNode.id);
          }}
          onConfirm={() => {
            setTrashTarget(null);
            void run((w) => moveToTrash(w, trashNode.id, treeEnv()));
          }}
        />
      )}
      {moveNode && (
        <MoveDialog
          node={moveNode}
          choices={moveChoices(workspace, moveNode.id, t('Radice del quaderno'), treeEnv())}
          onClose={() => {
            setMoveTarget(null);
            focusRow(moveNode.id);
          }}
          onMove={(parentId) => {
            setMoveTarget(null);
            void run((w) => moveItem(w, moveNode.id, parentId, null, treeEnv()));
          }}
        />
      )}
    </section>
  );
}

/** Re-renders only when what the tree shows can have changed. */
export const TreePanel = memo(
  TreePanelView,
  (a, b) =>
    a.session === b.session &&
    a.editing === b.editing &&
    a.busy === b.busy &&
    a.workspace.id === b.workspace.id &&
    a.workspace.title === b.workspace.title &&
    a.workspace.navigation?.nodes === b.workspace.navigation?.nodes,
);
