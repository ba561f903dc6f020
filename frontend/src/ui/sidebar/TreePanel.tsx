// The notebook tree in the sidebar: a virtualised list of the visible rows with roving focus,
// row menus, the name entry for creating and renaming, drag and drop, the trash and the move and
// trash dialogs. Every change is a tree operation run through the session.
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, useSyncExternalStore } from 'react';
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
} from '../../tree/operations';
import { ancestry, countParts, liveCounts, moveDestinations, pathLabel, subtreeIds, trashTops, visibleRows, type Row } from '../../tree/views';
import { canDropOn, dropMove, dropZone, treeKey, type DropZone } from '../../tree/interaction';
import { reveal } from '../../tree/reveal';
import { newId } from '../../notebook/ids';
import { andThen, orThrow, type Result } from '../../notebook/result';
import { treeEnv } from './treeEnv';
import { Modal } from './Modal';

export const ROW_HEIGHT = 30;
const OVERSCAN = 8;
const CLICK_DELAY_MS = 300;
const HOVER_EXPAND_MS = 700;
const EDGE_PX = 40;
const EDGE_STEP_PX = 18;
export const DRAG_TYPE = 'application/x-velmora-tree-node';
const NOT_SAVED = 'Non salvato: {{v0}}. Riprova con Invio oppure annulla con Esc.';

interface NameEntry {
  mode: 'rename' | 'create';
  id: string;
  kind: TreeNode['kind'];
  parentId: string | null;
  title: string;
  error: string | null;
}

interface DisplayRow extends Row {
  provisional?: boolean;
}

interface Props {
  session: NotebookSession;
  workspace: Workspace;
  editing: boolean;
  busy: boolean;
}

function indent(depth: number): number {
  return 8 + 12 * Math.min(depth, 5);
}

function rowIcon(node: TreeNode, open: boolean): string {
  if (node.kind === 'lesson') return '▤';
  return open ? '▾ ▱' : '▸ ▱';
}

function TreePanelView({ session, workspace, editing, busy }: Props) {
  useLanguage();
  const nodes = workspace.navigation?.nodes ?? null;
  const activeId = workspace.id;
  const [focusedId, setFocusedId] = useState<string | null>(null);
  const [menuId, setMenuId] = useState<string | null>(null);
  const [entry, setEntry] = useState<NameEntry | null>(null);
  const [saving, setSaving] = useState(false);
  const [trashTarget, setTrashTarget] = useState<string | null>(null);
  const [moveTarget, setMoveTarget] = useState<string | null>(null);
  const [moveDest, setMoveDest] = useState<string>('');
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
  const noDrag = useRef(false);

  // A tree for a notebook that has none yet: its one lesson at the root.
  const treeNodes: TreeNode[] = useMemo(
    () =>
      nodes ?? [
        {
          id: activeId,
          kind: 'lesson',
          title: workspace.title,
          parentId: null,
          order: 0,
          expanded: false,
          createdAt: '',
          updatedAt: '',
          deletedAt: null,
        },
      ],
    [nodes, activeId, workspace.title],
  );

  // While a create entry is open, the folders above its provisional row are shown open.
  const createParent = entry?.mode === 'create' ? entry.parentId : null;
  const forcedOpen = useMemo(
    () => new Set(createParent === null ? [] : ancestry(treeNodes, createParent).map((node) => node.id)),
    [treeNodes, createParent],
  );

  const rows: DisplayRow[] = useMemo(() => {
    if (!entry || entry.mode !== 'create') return visibleRows(treeNodes);
    const list: DisplayRow[] = visibleRows(treeNodes, forcedOpen);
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
  }, [treeNodes, entry, forcedOpen]);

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
    setMenuId(null);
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
    setMenuId(null);
    if (entry && entry.mode === 'create' && entry.kind === kind && entry.parentId === parentId) {
      entryRef.current?.querySelector('input')?.focus();
      return;
    }
    const title = kind === 'folder' ? t('Nuova cartella') : t('Nuova lezione');
    setEntry({ mode: 'create', id: newId(), kind, parentId, title, error: null });
  };

  const startRename = (node: TreeNode) => {
    if (!editing) return;
    cancelClick();
    setMenuId(null);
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

  // An opened row menu takes the focus on its first enabled item.
  useEffect(() => {
    if (menuId === null) return;
    scroller.current?.querySelector<HTMLElement>('.tree-menu button:not([disabled])')?.focus();
  }, [menuId]);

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

  // A press outside an open row menu closes it.
  useEffect(() => {
    if (menuId === null) return;
    const onDown = (event: PointerEvent) => {
      const target = event.target as HTMLElement;
      if (target.closest('.tree-menu') || target.closest('.tree-row-actions')) return;
      setMenuId(null);
    };
    document.addEventListener('pointerdown', onDown, true);
    return () => document.removeEventListener('pointerdown', onDown, true);
  }, [menuId]);

  const onRowKey = (event: React.KeyboardEvent<HTMLDivElement>, index: number) => {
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
        setMenuId(null);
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

  const onDragOverRow = (event: React.DragEvent, node: TreeNode) => {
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

  const onDropAt = (event: React.DragEvent, target: TreeNode | 'root') => {
    event.preventDefault();
    const dragged = event.dataTransfer.getData(DRAG_TYPE) || dragId;
    const zone = target === 'root' ? 'inside' : drop?.id === target.id ? drop.zone : 'inside';
    clearDrag();
    if (!dragged) return;
    const request = dropMove(treeNodes, dragged, target, zone);
    if (request) void run((w) => moveItem(w, dragged, request.parentId, request.beforeId, treeEnv()));
  };

  const first = Math.max(0, Math.floor(scrollTop / ROW_HEIGHT) - OVERSCAN);
  const last = Math.min(rows.length, Math.ceil((scrollTop + viewHeight) / ROW_HEIGHT) + OVERSCAN);
  const menuIndex = indexOf(menuId);
  const menuNode = menuIndex >= 0 ? rows[menuIndex]!.node : null;
  const entryIndex = entry ? indexOf(entry.id) : -1;
  const deletedCount = treeNodes.filter((node) => node.deletedAt !== null).length;
  const canDrag = editing && entry === null;

  const nameEditor = (current: NameEntry) => (
    <div
      ref={entryRef}
      className="tree-name-entry"
      role="group"
      aria-label={t(current.mode === 'rename' ? 'Rinomina elemento' : current.kind === 'folder' ? 'Crea cartella' : 'Crea lezione')}
    >
      <input
        aria-label={t('Nuovo nome')}
        value={current.title}
        disabled={saving}
        ref={(input) => {
          if (input && input.dataset.shown !== 'true') {
            input.dataset.shown = 'true';
            input.focus();
            input.select();
          }
        }}
        onChange={(event) => setEntry({ ...current, title: event.target.value })}
        onKeyDown={(event) => {
          if (event.key === 'Escape') {
            event.preventDefault();
            if (!saving) closeEntry(current);
          } else if (event.key === 'Enter') {
            event.preventDefault();
            if (event.repeat || event.nativeEvent.isComposing) return;
            void confirmEntry();
          }
        }}
      />
      <button type="button" className="tree-icon-button" aria-label={t('Conferma nome')} title={t('Conferma nome')} disabled={saving} onClick={() => void confirmEntry()}>
        ✓
      </button>
      <button type="button" className="tree-icon-button" aria-label={t('Annulla nome')} title={t('Annulla nome')} disabled={saving} onClick={() => closeEntry(current)}>
        ×
      </button>
    </div>
  );

  const menuItems: { label: string; show: boolean; act: () => void }[] = menuNode
    ? [
        { label: 'Nuova sottocartella', show: menuNode.kind === 'folder', act: () => startCreate('folder', menuNode.id) },
        { label: 'Nuova lezione qui', show: menuNode.kind === 'folder', act: () => startCreate('lesson', menuNode.id) },
        { label: 'Rinomina', show: true, act: () => startRename(menuNode) },
        { label: 'Duplica lezione', show: menuNode.kind === 'lesson', act: () => void run((w) => duplicateLesson(w, menuNode.id, treeEnv())) },
        {
          label: 'Sposta…',
          show: true,
          act: () => {
            setMoveTarget(menuNode.id);
            setMoveDest(menuNode.parentId ?? '');
          },
        },
        { label: 'Sposta su', show: true, act: () => void run((w) => moveUp(w, menuNode.id, treeEnv())) },
        { label: 'Sposta giù', show: true, act: () => void run((w) => moveDown(w, menuNode.id, treeEnv())) },
        { label: 'Sposta nel cestino…', show: true, act: () => setTrashTarget(menuNode.id) },
      ]
    : [];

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
            const index = first + offset;
            const { node } = row;
            const editingThis = entry !== null && entry.id === node.id;
            const indicator = drop?.id === node.id ? drop.zone : undefined;
            return (
              <div
                key={node.id}
                data-row-id={node.id}
                role="treeitem"
                aria-level={row.depth + 1}
                aria-selected={node.id === activeId}
                aria-expanded={node.kind === 'folder' ? node.expanded || forcedOpen.has(node.id) : undefined}
                tabIndex={node.id === tabbableId && !row.provisional ? 0 : -1}
                className={`tree-row${node.id === activeId ? ' is-active' : ''}${row.provisional ? ' is-provisional' : ''}${
                  dragId === node.id ? ' is-dragging' : ''
                }`}
                data-drop={indicator}
                style={{ top: index * ROW_HEIGHT, paddingLeft: indent(row.depth) }}
                draggable={canDrag && !row.provisional}
                onFocus={(event) => {
                  if (event.target === event.currentTarget && !row.provisional) setFocusedId(node.id);
                }}
                onKeyDown={(event) => onRowKey(event, index)}
                onMouseDown={(event) => {
                  noDrag.current = event.detail > 1;
                  if (event.detail > 1) event.preventDefault();
                }}
                onClick={(event) => {
                  // Only the primary button opens or toggles; a secondary press is for the menu.
                  if (event.button !== 0 || entry !== null || row.provisional) return;
                  if ((event.target as HTMLElement).closest('button, .tree-name-entry')) return;
                  if ((event.target as HTMLElement).closest('.tree-title')) {
                    if (event.detail !== 1) return;
                    cancelClick();
                    clickTimer.current = setTimeout(() => {
                      clickTimer.current = null;
                      activate(node);
                    }, CLICK_DELAY_MS);
                    return;
                  }
                  activate(node);
                }}
                onDoubleClick={(event) => {
                  if (!(event.target as HTMLElement).closest('.tree-title') || row.provisional) return;
                  cancelClick();
                  startRename(node);
                }}
                onContextMenu={(event) => {
                  if (row.provisional) return;
                  event.preventDefault();
                  setMenuId(node.id);
                }}
                onDragStart={(event) => {
                  if (noDrag.current || !canDrag) {
                    event.preventDefault();
                    return;
                  }
                  event.dataTransfer.setData(DRAG_TYPE, node.id);
                  event.dataTransfer.effectAllowed = 'move';
                  setDragId(node.id);
                }}
                onDragEnd={clearDrag}
                onDragOver={(event) => onDragOverRow(event, node)}
                onDragLeave={(event) => {
                  if (!event.currentTarget.contains(event.relatedTarget as Node)) setDrop((current) => (current?.id === node.id ? null : current));
                }}
                onDrop={(event) => onDropAt(event, node)}
              >
                <span className="tree-icon" aria-hidden="true">
                  {rowIcon(node, node.expanded || forcedOpen.has(node.id))}
                </span>
                {editingThis ? (
                  nameEditor(entry)
                ) : (
                  <>
                    <span className="tree-title" title={node.title}>
                      {node.title}
                    </span>
                    <button
                      type="button"
                      className="tree-row-actions"
                      aria-label={t('Azioni: {{v0}}', { v0: node.title })}
                      aria-haspopup="menu"
                      aria-expanded={menuId === node.id}
                      tabIndex={-1}
                      disabled={entry !== null}
                      onClick={() => setMenuId((current) => (current === node.id ? null : node.id))}
                    >
                      ⋯
                    </button>
                  </>
                )}
              </div>
            );
          })}
          {menuNode && (
            <div
              className="tree-menu"
              role="menu"
              aria-label={t('Menu {{v0}}', { v0: menuNode.title })}
              style={{ top: (menuIndex + 1) * ROW_HEIGHT }}
              onKeyDown={(event) => {
                if (event.key === 'Escape') {
                  event.preventDefault();
                  setMenuId(null);
                  focusRow(menuNode.id);
                } else if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
                  event.preventDefault();
                  const items = [...event.currentTarget.querySelectorAll<HTMLElement>('button:not([disabled])')];
                  const at = items.indexOf(document.activeElement as HTMLElement);
                  const step = event.key === 'ArrowDown' ? 1 : items.length - 1;
                  items[(at + step) % items.length]?.focus();
                }
              }}
            >
              {menuItems
                .filter((item) => item.show)
                .map((item) => (
                  <button
                    key={item.label}
                    type="button"
                    role="menuitem"
                    disabled={!editing}
                    onClick={() => {
                      setMenuId(null);
                      item.act();
                    }}
                  >
                    {t(item.label)}
                  </button>
                ))}
              <button
                type="button"
                role="menuitem"
                onClick={() => {
                  setMenuId(null);
                  focusRow(menuNode.id);
                }}
              >
                {t('Chiudi menu')}
              </button>
            </div>
          )}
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
        <Modal
          label={t('Conferma eliminazione')}
          role="alertdialog"
          initial=".tree-cancel"
          onClose={() => {
            setTrashTarget(null);
            focusRow(trashNode.id);
          }}
        >
          <h3>{t('Spostare nel cestino?')}</h3>
          <p>
            «{trashNode.title}»
            {countParts(liveCounts(treeNodes, trashNode.id))
              .map(({ key, count }, index) => `${index === 0 ? ': ' : ` ${t('e')} `}${t(key, { count })}`)
              .join('')}
            .{' '}
            {t('Testi, immagini e collegamenti saranno conservati e recuperabili.')}
          </p>
          <div className="actions">
            <button
              type="button"
              className="secondary tree-cancel"
              onClick={() => {
                setTrashTarget(null);
                focusRow(trashNode.id);
              }}
            >
              {t('Annulla')}
            </button>
            <button
              type="button"
              className="danger"
              onClick={() => {
                const id = trashNode.id;
                setTrashTarget(null);
                void run((w) => moveToTrash(w, id, treeEnv()));
              }}
            >
              {t('Conferma cestino')}
            </button>
          </div>
        </Modal>
      )}
      {moveNode && (
        <Modal
          label={t('Sposta elemento')}
          initial="select"
          onClose={() => {
            setMoveTarget(null);
            focusRow(moveNode.id);
          }}
        >
          <h3>{t('Sposta elemento')}</h3>
          <label className="field">
            {t('Destinazione')}
            <select size={8} value={moveDest} onChange={(event) => setMoveDest(event.target.value)}>
              <option value="">{t('Radice del quaderno')}</option>
              {moveDestinations(treeNodes, moveNode.id).map((node) => (
                <option key={node.id} value={node.id}>
                  {pathLabel(treeNodes, node.id)}
                </option>
              ))}
            </select>
          </label>
          <div className="actions">
            <button
              type="button"
              className="secondary"
              onClick={() => {
                setMoveTarget(null);
                focusRow(moveNode.id);
              }}
            >
              {t('Annulla')}
            </button>
            <button
              type="button"
              onClick={() => {
                const id = moveNode.id;
                const parent = moveDest === '' ? null : moveDest;
                setMoveTarget(null);
                void run((w) => moveItem(w, id, parent, null, treeEnv()));
              }}
            >
              {t('Sposta')}
            </button>
          </div>
        </Modal>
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
