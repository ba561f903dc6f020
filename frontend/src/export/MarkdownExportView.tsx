// The Markdown export on screen: the archive panel's button, and one dialog for the consent of an
// encrypted notebook, the progress with its cancel button, and the outcome.
import { translate as t } from '../i18n/i18n';
import { display } from '../i18n';
import { Modal } from '../ui/sidebar/Modal';
import type { MarkdownExport } from './markdownExport';
import { useStore } from '../ui/hooks';

export const EXPORT_MARKDOWN_LABEL = 'Esporta quaderno in Markdown…';

export function useMarkdownExport(exporter: MarkdownExport) {
  return useStore(exporter);
}

export function ExportMarkdownButton({ exporter, disabled }: { exporter: MarkdownExport; disabled: boolean }) {
  const state = useMarkdownExport(exporter);
  return (
    <button
      type="button"
      className="secondary"
      data-action="export-markdown"
      disabled={disabled || state.phase !== 'idle'}
      onClick={() => void exporter.start()}
    >
      {t(EXPORT_MARKDOWN_LABEL)}
    </button>
  );
}

export function MarkdownExportDialog({ exporter }: { exporter: MarkdownExport }) {
  const state = useMarkdownExport(exporter);
  const title = t('Esportazione del quaderno');
  if (state.phase === 'consent') {
    return (
      <Modal label={title} role="alertdialog" onClose={() => exporter.answerConsent(false)} initial="[data-choice=cancel]">
        <h3>{title}</h3>
        <p className="export-warning">
          {t(
            'Il quaderno è cifrato, ma i file esportati non lo saranno: chiunque possa aprire la cartella scelta potrà leggere lezioni e immagini.',
          )}
        </p>
        <div className="action-row">
          <button type="button" className="secondary" data-choice="cancel" onClick={() => exporter.answerConsent(false)}>
            {t('Annulla')}
          </button>
          <button type="button" data-choice="export" onClick={() => exporter.answerConsent(true)}>
            {t('Esporta senza cifratura')}
          </button>
        </div>
      </Modal>
    );
  }
  if ((state.phase === 'running' || state.phase === 'cancelling') && state.showProgress) {
    const cancelling = state.phase === 'cancelling';
    return (
      <Modal label={title} onClose={() => exporter.cancel()}>
        <h3>{title}</h3>
        <p role="status" className="export-progress-text">
          {cancelling
            ? t('Annullamento…')
            : t('Esportazione in corso: {{v0}} di {{v1}} lezioni', { v0: String(state.done), v1: String(state.total) })}
        </p>
        <progress className="export-progress" max={Math.max(state.total, 1)} value={state.done} />
        <div className="action-row">
          <button type="button" className="secondary" disabled={cancelling} onClick={() => exporter.cancel()}>
            {t('Annulla')}
          </button>
        </div>
      </Modal>
    );
  }
  if (state.phase === 'idle' && (state.message !== null || state.error !== null)) {
    return (
      <Modal label={title} role={state.error !== null ? 'alertdialog' : 'dialog'} onClose={() => exporter.dismiss()}>
        <h3>{title}</h3>
        {state.error !== null ? (
          <p className="inline-error">{display(state.error)}</p>
        ) : (
          <p className="message export-done" title={state.message!.path}>
            {t(state.message!.key, { v0: state.message!.path })}
          </p>
        )}
        <div className="action-row">
          <button type="button" onClick={() => exporter.dismiss()}>
            {t('Chiudi')}
          </button>
        </div>
      </Modal>
    );
  }
  return null;
}
