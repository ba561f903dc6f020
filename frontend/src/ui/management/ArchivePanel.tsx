import { useState, useSyncExternalStore, type ReactNode } from 'react';
import { translate as t, type KeyValueStorage } from '../../i18n/i18n';
import { display } from '../../i18n';
import type { SessionSnapshot } from '../../shell/session';
import { ACTION_LABELS, availableActions, type ArchiveActions } from '../../management/archiveActions';
import { reopenLastArchive, setReopenLastArchive } from '../../management/preferences';
import { fileName } from '../../management/paths';
import { ENCRYPTION_LICENCE } from '../../management/licence';

interface Props {
  actions: ArchiveActions;
  state: SessionSnapshot;
  native: boolean;
  storage: KeyValueStorage | undefined;
  /** A backup command of the panel is running: every archive control waits. */
  backupRunning?: boolean;
  /** A further control at the end of the actions (the notebook export). */
  extraAction?: ReactNode;
}

export function useActions(actions: ArchiveActions) {
  return useSyncExternalStore(
    (listener) => actions.subscribe(listener),
    () => actions.snapshot(),
  );
}

export function securityLabel(state: SessionSnapshot, short: boolean): string {
  if (state.info?.locked) return 'Bloccato';
  if (state.info?.encrypted) return short ? 'Cifrato' : 'Cifrato con password';
  return 'Non cifrato';
}

/** The archive controls: actions, current file, reopen preference and security notes. */
export function ArchivePanel({ actions, state, native, storage, backupRunning = false, extraAction }: Props) {
  const action = useActions(actions);
  const [reopen, setReopen] = useState(() => reopenLastArchive(storage));
  const [preferenceError, setPreferenceError] = useState<string | null>(null);
  const busy = state.busy || backupRunning || state.exit.phase !== 'idle';
  const info = state.info;
  const path = info?.path ?? '';
  const prefix = info?.kind === 'sqlite' ? 'SQLite · ' : info?.kind === 'legacy' ? 'JSON precedente · ' : '';
  const message = action.message;
  return (
    <section className="archive-panel" aria-label={t('Archivio')}>
      <h3>{t('Archivio')}</h3>
      {path !== '' && info?.kind !== 'preview' && (
        <p className="archive-file" title={path}>
          {t(prefix)}
          {fileName(path)}
        </p>
      )}
      <div className="action-row">
        {availableActions(info, state.workspace !== null).map((kind) => (
          <button
            key={kind}
            type="button"
            className={kind === 'new' || kind === 'open' ? '' : 'secondary'}
            data-action={kind}
            disabled={busy || (!native && kind !== 'open')}
            onClick={() => void actions.run(kind)}
          >
            {t(ACTION_LABELS[kind])}
          </button>
        ))}
        {extraAction}
      </div>
      {native && (
        <label className="check">
          <input
            type="checkbox"
            checked={reopen}
            onChange={(event) => {
              setReopen(event.target.checked);
              setPreferenceError(setReopenLastArchive(storage, event.target.checked));
            }}
          />
          {t('Riapri automaticamente l’ultimo archivio')}
        </label>
      )}
      {preferenceError !== null && <p className="inline-error">{display(preferenceError)}</p>}
      {native && info && info.kind !== 'preview' && (
        <details className="security">
          <summary>
            {t('Sicurezza archivio ·')} {t(securityLabel(state, false))}
          </summary>
          {info.encrypted && (
            <p>
              {t(
                'Il file corrente è cifrato. Originali, backup e dati legacy preesistenti non vengono eliminati; eventuali copie in chiaro restano leggibili senza password.',
              )}
            </p>
          )}
          {info.legacyCleanupDetected && (
            <p className="warning">
              {t(
                'È presente un vecchio registro di pulizia della 0.6.0. La 0.6.1 lo ignora e non elimina i file elencati. Le copie precedenti possono essere ancora in chiaro.',
              )}
            </p>
          )}
          <details>
            <summary>{t('Licenze crittografia')}</summary>
            <pre className="licence">{ENCRYPTION_LICENCE}</pre>
          </details>
        </details>
      )}
      {busy && <p className="note">{t('Operazione archivio in corso. Attendi il completamento.')}</p>}
      {info?.kind === 'legacy' && (
        <p className="note">
          {t('Il formato precedente resta intatto. La migrazione crea e verifica un nuovo file con immagini incorporate.')}
        </p>
      )}
      {state.archiveError !== null && <p className="inline-error">{display(state.archiveError)}</p>}
      {message !== null && (
        <p className="message" role="status">
          {message.label !== undefined
            ? t(message.key, { v0: t(message.label), v1: message.path ?? '' })
            : t(message.key)}
        </p>
      )}
    </section>
  );
}
