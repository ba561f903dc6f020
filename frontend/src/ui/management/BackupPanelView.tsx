import { useEffect, useRef, useState, useSyncExternalStore } from 'react';
import { createPortal } from 'react-dom';
import { translate as t, currentLanguage } from '../../i18n/i18n';
import { display } from '../../i18n';
import {
  destinationHasCopy,
  entryStateText,
  mebibytes,
  problemOf,
  RESTORED,
  showMoreText,
  summaryOf,
  type BackupEntry,
  type BackupPanel,
  type Frequency,
} from '../../management/backup';
import { fileName } from '../../management/paths';

export function useBackup(panel: BackupPanel) {
  return useSyncExternalStore(
    (listener) => panel.subscribe(listener),
    () => panel.snapshot(),
  );
}

function when(ms: number | null | undefined): string {
  if (ms === null || ms === undefined) return t('Non ancora eseguito');
  return new Intl.DateTimeFormat(currentLanguage(), { dateStyle: 'medium', timeStyle: 'short' }).format(new Date(ms));
}

interface Props {
  panel: BackupPanel;
  /** In the editor the problems go to the feedback bar instead of the panel. */
  reportsProblems: boolean;
}

/** The backup panel: schedule, destination, manual copy, history with verification and restore. */
export function BackupPanelView({ panel, reportsProblems }: Props) {
  const state = useBackup(panel);
  const [consent, setConsent] = useState(false);
  const status = state.status;
  const enabled = panel.settingsEnabled();
  const working = panel.working();
  const summary = summaryOf(state);
  const problem = problemOf(state);
  const entries = status?.entries ?? [];
  const settings = status?.settings;
  return (
    <section className="backup-panel" aria-label={t('Backup ·')}>
      <details open={state.open} onToggle={(event) => panel.setOpen((event.target as HTMLDetailsElement).open)}>
        <summary>
          <h3>
            {t('Backup ·')} {t(summary.key, { v0: summary.at !== undefined ? when(summary.at) : '' })}
          </h3>
        </summary>
        <p className="note">
          {t(
            'I backup contengono i dati già salvati. Frequenza minima tra copie: il programma recupera gli intervalli scaduti all’apertura e alla ripresa, senza lavorare quando l’app è chiusa.',
          )}
        </p>
        {status && status.origins.length > 0 && (
          <label className="field">
            <span>{t('Cronologia di origine')}</span>
            <select
              value={state.selectedOrigin ?? state.currentOrigin ?? status.sourceId}
              onChange={(event) => panel.selectOrigin(event.target.value)}
            >
              {status.origins.map((origin) => (
                <option key={origin.id} value={origin.id} title={origin.path}>
                  {fileName(origin.path)} · {origin.archiveId}
                </option>
              ))}
            </select>
          </label>
        )}
        {status && (
          <p className="note">
            {t('Archivio di origine:')} <span title={status.sourcePath}>{fileName(status.sourcePath)}</span> ·{' '}
            {t('Identità:')} {status.archiveId}
          </p>
        )}
        <fieldset className="backup-group" disabled={!enabled}>
          <legend>{t('Programmazione e destinazione')}</legend>
          <label className="field">
            <span>{t('Frequenza')}</span>
            <select
              value={settings?.frequency ?? 'off'}
              onChange={(event) => void panel.setFrequency(event.target.value as Frequency)}
            >
              <option value="daily">{t('Giornaliera')}</option>
              <option value="weekly">{t('Settimanale')}</option>
              <option value="off">{t('Disattivata')}</option>
            </select>
          </label>
          <label className="field">
            <span>{t('Copie da conservare (1–1000)')}</span>
            <span className="inline">
              <input
                type="number"
                min={1}
                max={1000}
                step={1}
                value={state.retentionText}
                onChange={(event) => panel.setRetentionText(event.target.value)}
              />
              <button type="button" className="secondary" onClick={() => void panel.saveRetention()}>
                {t('Salva conservazione')}
              </button>
            </span>
          </label>
          <label className="check">
            <input
              type="checkbox"
              checked={settings?.cleanup === true}
              onChange={(event) => void panel.setCleanup(event.target.checked)}
            />
            {t('Elimina automaticamente solo le copie gestite in eccesso')}
          </label>
          <p className="note">
            {t(
              'La pulizia è inizialmente disattivata. Se attiva, conserva almeno una copia verificata e rimuove solo file con ricevuta di creazione e identità invariata. Copie manuali, originali e dati legacy restano conservati.',
            )}
          </p>
          {status && (
            <p className="note">
              {t('Cartella:')} <span title={status.destination}>{fileName(status.destination)}</span>
            </p>
          )}
          {status && !destinationHasCopy(status) && (
            <p className="note">
              {t(
                'Non risulta ancora una copia completata in questa cartella. Usa «Crea backup adesso» per salvare una copia anche qui.',
              )}
            </p>
          )}
          <div className="action-row">
            <button type="button" className="secondary" onClick={() => void panel.chooseFolder(false)}>
              {t('Scegli cartella backup')}
            </button>
            <button type="button" className="secondary" onClick={() => void panel.chooseFolder(true)}>
              {t('Usa cartella predefinita')}
            </button>
          </div>
        </fieldset>
        {status && status.sameVolume !== false && (
          <p className="note warning">
            {t(
              status.sameVolume === true
                ? 'Backup sullo stesso disco dell’archivio.'
                : 'Non è stato possibile confermare che la destinazione sia su un disco diverso.',
            )}{' '}
            {t('Queste copie non bastano contro un guasto hardware: scegli un supporto separato.')}
          </p>
        )}
        <div className="action-row">
          <button type="button" disabled={!enabled} onClick={() => void panel.backupNow()}>
            {t('Crea backup adesso')}
          </button>
        </div>
        {working && (
          <p className="note">
            {t('Operazione backup in corso. Le modifiche al documento restano utilizzabili; la chiusura attende il completamento.')}
          </p>
        )}
        {status && (
          <p className="note">
            {t('Ultimo backup riuscito:')} {when(status.lastSuccess)}
            {t('. Ultimo tentativo:')} {when(status.lastAttempt)}
          </p>
        )}
        {!reportsProblems && problem !== '' && (
          <p className="inline-error">
            {[state.actionError, state.fetchError, status?.error ?? null]
              .filter((part): part is string => typeof part === 'string' && part !== '')
              .map((part) => display(part))
              .join(' · ')}
            {status?.cleanupWarning ? ` ${t('Pulizia sospesa:')} ${display(status.cleanupWarning)}` : ''}
          </p>
        )}
        {state.message !== null && (
          <p className="message" role="status">
            {t(state.message.key, { v0: state.message.path ?? '' })}
            {state.message.key === RESTORED && (
              <button type="button" className="secondary" onClick={() => void panel.openRestored()}>
                {t('Apri la copia ora')}
              </button>
            )}
          </p>
        )}
        <h3>{t('Cronologia backup')}</h3>
        {entries.length === 0 ? (
          <p className="note">{t('Nessuna copia completata e verificata in questa cronologia.')}</p>
        ) : (
          <ul className="backup-history">
            {entries.slice(0, state.shown).map((entry) => {
              const text = entryStateText(entry);
              return (
                <li key={entry.id} data-state={entry.state}>
                  <div className="entry-head">
                    <strong>{when(entry.createdAt)}</strong>
                    <span>{t('{{v0}} MiB', { v0: mebibytes(entry.bytes) })}</span>
                    <span className="badge">{t(entry.encrypted ? 'Cifrato' : 'In chiaro')}</span>
                  </div>
                  <p className="note">{t(text.key, { v0: text.at !== undefined ? when(text.at) : '' })}</p>
                  <p className="entry-file" title={entry.path}>
                    {fileName(entry.path)}
                  </p>
                  <div className="action-row">
                    <button type="button" className="secondary" disabled={working} onClick={() => void panel.verify(entry)}>
                      {t('Verifica backup')}
                    </button>
                    <button
                      type="button"
                      className="secondary"
                      disabled={working}
                      onClick={() => {
                        setConsent(false);
                        panel.confirmRestore(entry);
                      }}
                    >
                      {t('Ripristina copia')}
                    </button>
                  </div>
                </li>
              );
            })}
          </ul>
        )}
        {entries.length > state.shown && (
          <button type="button" className="secondary" onClick={() => panel.showMore()}>
            {showMoreText(t, state.shown, entries.length)}
          </button>
        )}
      </details>
      {state.confirming !== null && (
        <RestoreConfirmDialog
          key={state.confirming.id}
          entry={state.confirming}
          consent={consent}
          setConsent={setConsent}
          cancel={() => panel.confirmRestore(null)}
          confirm={(entry) => void panel.restore(entry, consent)}
        />
      )}
    </section>
  );
}

interface ConfirmProps {
  entry: BackupEntry;
  consent: boolean;
  setConsent(value: boolean): void;
  cancel(): void;
  confirm(entry: BackupEntry): void;
}

/**
 * "Ripristina una copia del backup": the consent comes first and takes the focus; Escape cancels.
 * It is drawn on the page itself, above the canvas, whose layers would otherwise cover it.
 */
function RestoreConfirmDialog({ entry, consent, setConsent, cancel, confirm }: ConfirmProps) {
  const first = useRef<HTMLInputElement>(null);
  useEffect(() => first.current?.focus(), []);
  return createPortal(
    <div
      className="overlay management-overlay"
      role="dialog"
      aria-modal="true"
      aria-labelledby="restore-title"
      onKeyDown={(event) => {
        if (event.key === 'Escape') {
          event.preventDefault();
          cancel();
        }
      }}
    >
      <div className="overlay-card restore-confirm">
        <h2 id="restore-title">{t('Ripristina una copia del backup')}</h2>
        <p>
          {t('Data:')} {when(entry.createdAt)} · {t('{{v0}} MiB', { v0: mebibytes(entry.bytes) })} ·{' '}
          {t(entry.encrypted ? 'Cifrato' : 'In chiaro')}
        </p>
        <p className="entry-file">{entry.path}</p>
        <p className="note">
          {t(
            'Si verifica il backup e si crea un nuovo file completo. L’archivio corrente e il backup rimangono intatti. La copia contiene lo stato di quella data: non include le modifiche successive.',
          )}
        </p>
        {entry.encrypted && (
          <p className="note">
            {t(
              'Serve la password di questo backup, che può essere diversa da quella corrente. La copia ripristinata conserva la stessa password e cifratura.',
            )}
          </p>
        )}
        <label className="check">
          <input ref={first} type="checkbox" checked={consent} onChange={(event) => setConsent(event.target.checked)} />
          {t('Comprendo le conseguenze e confermo il ripristino in un nuovo file')}
        </label>
        <div className="actions">
          <button type="button" className="secondary" onClick={cancel}>
            {t('Annulla')}
          </button>
          <button type="button" disabled={!consent} onClick={() => confirm(entry)}>
            {t('Scegli nuovo file e ripristina')}
          </button>
        </div>
      </div>
    </div>,
    document.body,
  );
}
