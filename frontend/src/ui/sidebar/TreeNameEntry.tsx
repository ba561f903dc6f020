// The name entry of a tree row being created or renamed: Enter confirms (not while composing or
// repeating), Escape cancels, and the field is focused with its text selected once, when shown.
import type { Ref } from 'react';
import type { TreeNode } from '../../notebook/types';
import { translate as t } from '../../i18n/i18n';

export interface NameEntry {
  mode: 'rename' | 'create';
  id: string;
  kind: TreeNode['kind'];
  parentId: string | null;
  title: string;
  error: string | null;
}

interface Props {
  entry: NameEntry;
  saving: boolean;
  ref: Ref<HTMLDivElement>;
  onTitle(title: string): void;
  onConfirm(): void;
  onCancel(): void;
}

export function TreeNameEntry({ entry, saving, ref, onTitle, onConfirm, onCancel }: Props) {
  return (
    <div
      ref={ref}
      className="tree-name-entry"
      role="group"
      aria-label={t(entry.mode === 'rename' ? 'Rinomina elemento' : entry.kind === 'folder' ? 'Crea cartella' : 'Crea lezione')}
    >
      <input
        aria-label={t('Nuovo nome')}
        value={entry.title}
        disabled={saving}
        ref={(input) => {
          if (input && input.dataset.shown !== 'true') {
            input.dataset.shown = 'true';
            input.focus();
            input.select();
          }
        }}
        onChange={(event) => onTitle(event.target.value)}
        onKeyDown={(event) => {
          if (event.key === 'Escape') {
            event.preventDefault();
            if (!saving) onCancel();
          } else if (event.key === 'Enter') {
            event.preventDefault();
            if (event.repeat || event.nativeEvent.isComposing) return;
            onConfirm();
          }
        }}
      />
      <button type="button" className="tree-icon-button" aria-label={t('Conferma nome')} title={t('Conferma nome')} disabled={saving} onClick={onConfirm}>
        ✓
      </button>
      <button type="button" className="tree-icon-button" aria-label={t('Annulla nome')} title={t('Annulla nome')} disabled={saving} onClick={onCancel}>
        ×
      </button>
    </div>
  );
}
