// The tree's two dialogs: the confirmation before an item goes to the trash (saying what goes
// with it), and the choice of a folder to move an item into. Each closes itself through `onClose`
// and leaves the focus to whoever opened it.
import { useState } from 'react';
import type { TreeNode } from '../../notebook/types';
import { translate as t } from '../../i18n/i18n';
import { countParts, liveCounts } from '../../tree/views';
import type { MoveChoice } from './treeMenu';
import { Modal } from './Modal';

export function TrashDialog({ nodes, node, onClose, onConfirm }: { nodes: readonly TreeNode[]; node: TreeNode; onClose(): void; onConfirm(): void }) {
  return (
    <Modal label={t('Conferma eliminazione')} role="alertdialog" initial=".tree-cancel" onClose={onClose}>
      <h3>{t('Spostare nel cestino?')}</h3>
      <p>
        «{node.title}»
        {countParts(liveCounts(nodes, node.id))
          .map(({ key, count }, index) => `${index === 0 ? ': ' : ` ${t('e')} `}${t(key, { count })}`)
          .join('')}
        .{' '}
        {t('Testi, immagini e collegamenti saranno conservati e recuperabili.')}
      </p>
      <div className="actions">
        <button type="button" className="secondary tree-cancel" onClick={onClose}>
          {t('Annulla')}
        </button>
        <button type="button" className="danger" onClick={onConfirm}>
          {t('Conferma cestino')}
        </button>
      </div>
    </Modal>
  );
}

/**
 * The chooser of a folder to move an item into, for the keyboard as for the pointer: arrow keys
 * pick a place, Enter moves. Places the item cannot go (itself, its own folders) stay listed and
 * say why when picked. `onMove` gets the folder's id, or null for the root of the notebook.
 */
export function MoveDialog({ node, choices, onClose, onMove }: { node: TreeNode; choices: readonly MoveChoice[]; onClose(): void; onMove(parentId: string | null): void }) {
  const [destination, setDestination] = useState(node.parentId ?? '');
  const chosen = choices.find((choice) => (choice.parentId ?? '') === destination);
  const move = () => {
    if (chosen && chosen.refusal === null) onMove(chosen.parentId);
  };
  return (
    <Modal label={t('Sposta elemento')} initial="select" onClose={onClose}>
      <h3>{t('Sposta elemento')}</h3>
      <p className="tree-move-item">«{node.title}»</p>
      <label className="field">
        {t('Destinazione')}
        <select
          size={8}
          value={destination}
          aria-invalid={chosen?.refusal ? true : undefined}
          onChange={(event) => setDestination(event.target.value)}
          onKeyDown={(event) => {
            if (event.key !== 'Enter') return;
            event.preventDefault();
            move();
          }}
        >
          {choices.map((choice) => (
            <option key={choice.parentId ?? ''} value={choice.parentId ?? ''}>
              {choice.label}
            </option>
          ))}
        </select>
      </label>
      {chosen?.refusal && (
        <p className="tree-move-refusal" role="alert">
          {t(chosen.refusal)}
        </p>
      )}
      <div className="actions">
        <button type="button" className="secondary" onClick={onClose}>
          {t('Annulla')}
        </button>
        <button type="button" disabled={!chosen || chosen.refusal !== null} onClick={move}>
          {t('Sposta')}
        </button>
      </div>
    </Modal>
  );
}
