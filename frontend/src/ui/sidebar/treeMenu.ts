// What a tree row's menu offers and where its item may move, apart from any view: the menu is a
// list of entries for the app's one context menu, the move chooser a list of folders, each with
// the refusal a move there would meet.
import type { TreeNode, Workspace } from '../../notebook/types';
import type { MenuEntry } from '../menu/contextMenu';
import { moveItem, type TreeEnv } from '../../tree/operations';
import { pathLabel, visibleRows } from '../../tree/views';

/** What the row's entries do; each is given the row's node. */
export interface RowMenuActions {
  create(kind: TreeNode['kind'], parentId: string): void;
  rename(node: TreeNode): void;
  duplicate(node: TreeNode): void;
  chooseMove(node: TreeNode): void;
  moveUp(node: TreeNode): void;
  moveDown(node: TreeNode): void;
  trash(node: TreeNode): void;
}

/** The entries of a row's menu; everything that changes the notebook waits for editing. */
export function rowMenuEntries(node: TreeNode, editing: boolean, actions: RowMenuActions, t: (key: string) => string): MenuEntry[] {
  const entries: MenuEntry[] = [];
  const off = !editing;
  if (node.kind === 'folder') {
    entries.push(
      { id: 'new-folder', label: t('Nuova sottocartella'), disabled: off, run: () => actions.create('folder', node.id) },
      { id: 'new-lesson', label: t('Nuova lezione qui'), disabled: off, run: () => actions.create('lesson', node.id) },
    );
  }
  entries.push({ id: 'rename', label: t('Rinomina'), disabled: off, separatorBefore: entries.length > 0, run: () => actions.rename(node) });
  if (node.kind === 'lesson') entries.push({ id: 'duplicate', label: t('Duplica lezione'), disabled: off, run: () => actions.duplicate(node) });
  entries.push(
    { id: 'move', label: t('Sposta…'), disabled: off, separatorBefore: true, run: () => actions.chooseMove(node) },
    { id: 'move-up', label: t('Sposta su'), disabled: off, run: () => actions.moveUp(node) },
    { id: 'move-down', label: t('Sposta giù'), disabled: off, run: () => actions.moveDown(node) },
    { id: 'trash', label: t('Sposta nel cestino…'), danger: true, disabled: off, separatorBefore: true, run: () => actions.trash(node) },
  );
  return entries;
}

/** A place the move chooser offers: null is the root of the notebook. */
export interface MoveChoice {
  parentId: string | null;
  label: string;
  /** Why the item cannot go there (itself or one of its own folders), or null. */
  refusal: string | null;
}

/**
 * Every live folder of the notebook, in tree order after the root, with the refusal the move
 * itself gives: the chooser shows why a place is refused instead of hiding it.
 */
export function moveChoices(workspace: Workspace, id: string, rootLabel: string, env: Pick<TreeEnv, 'now'>): MoveChoice[] {
  const nodes = workspace.navigation?.nodes ?? [];
  const refusal = (parentId: string | null) => {
    const result = moveItem(workspace, id, parentId, null, env);
    return result.ok ? null : result.error;
  };
  const choices: MoveChoice[] = [{ parentId: null, label: rootLabel, refusal: refusal(null) }];
  const allOpen = new Set(nodes.filter((node) => node.kind === 'folder').map((node) => node.id));
  for (const { node } of visibleRows(nodes, allOpen)) {
    if (node.kind === 'folder') choices.push({ parentId: node.id, label: pathLabel(nodes, node.id), refusal: refusal(node.id) });
  }
  return choices;
}
