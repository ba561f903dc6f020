// Deleting a text block: the question says what goes and what stays. A block whose anchors are the
// only ones pointing to some bubbles asks whether those bubbles stay (without anchor) or go too.
import { translate as t } from '../i18n/i18n';
import { useLanguage } from '../ui/hooks';
import { Modal } from '../ui/sidebar/Modal';
import type { Workspace } from '../notebook/types';
import { bubblesOnlyIn } from './blocks';

interface Props {
  lesson: Workspace;
  blockId: string;
  onCancel(): void;
  onDelete(withBubbles: boolean): void;
}

export function BlockDeleteDialog({ lesson, blockId, onCancel, onDelete }: Props) {
  useLanguage();
  const block = lesson.blocks.find((item) => item.id === blockId);
  if (!block) return null;
  const bubbles = bubblesOnlyIn(lesson, blockId).length;
  return (
    <Modal label={t('Eliminare il blocco di testo?')} role="alertdialog" initial=".block-delete-cancel" onClose={onCancel}>
      <h3>{t('Eliminare il blocco di testo?')}</h3>
      <p>
        «{block.title}»: {t('il blocco e il suo testo spariscono dal canvas. Puoi annullare con Modifica › Annulla o Ctrl+Z.')}
      </p>
      {bubbles > 0 && <p>{t('blockDeleteBubbles', { count: bubbles })}</p>}
      <div className="actions">
        <button type="button" className="secondary block-delete-cancel" onClick={onCancel}>
          {t('Annulla')}
        </button>
        {bubbles > 0 ? (
          <>
            <button type="button" className="secondary block-delete-keep" onClick={() => onDelete(false)}>
              {t('Elimina e conserva gli approfondimenti')}
            </button>
            <button type="button" className="danger block-delete-all" onClick={() => onDelete(true)}>
              {t('Elimina anche gli approfondimenti')}
            </button>
          </>
        ) : (
          <button type="button" className="danger block-delete-all" onClick={() => onDelete(false)}>
            {t('Elimina blocco')}
          </button>
        )}
      </div>
    </Modal>
  );
}
