import '../management/management.css';
import { translate as t, type KeyValueStorage, type LanguageHost } from '../../i18n/i18n';
import type { SessionSnapshot } from '../../shell/session';
import type { ArchiveActions } from '../../management/archiveActions';
import type { StartupController } from '../../management/startup';
import { ArchivePanel } from '../management/ArchivePanel';
import { LanguageSelect } from '../LanguageSelect';

interface Props {
  path: string;
  startup: StartupController;
  actions: ArchiveActions;
  state: SessionSnapshot;
  native: boolean;
  storage: KeyValueStorage | undefined;
  languageHost: LanguageHost | undefined;
  children?: React.ReactNode;
}

/** Asks which archive to open before anything is loaded. */
export function StartupScreen({ path, startup, actions, state, native, storage, languageHost, children }: Props) {
  const busy = state.busy || state.exit.phase !== 'idle';
  return (
    <section className="startup" aria-labelledby="startup-title">
      <div className="startup-card">
        <h1 id="startup-title">{t('Apri un archivio')}</h1>
        <p className="muted">{t('Continua con l’ultimo archivio oppure scegli un altro file.')}</p>
        <p className="startup-path" title={path}>
          {path}
        </p>
        <div className="startup-actions">
          <button type="button" disabled={busy} onClick={() => void startup.load()}>
            {t('Continua con l’ultimo archivio')}
          </button>
          <button type="button" className="secondary" disabled={busy} onClick={() => void actions.run('open')}>
            {t('Apri un altro archivio')}
          </button>
          <button type="button" className="secondary" disabled={busy} onClick={() => void actions.run('new')}>
            {t('Crea un nuovo archivio')}
          </button>
        </div>
        <LanguageSelect storage={storage} host={languageHost} />
        <ArchivePanel actions={actions} state={state} native={native} storage={storage} />
        {children}
      </div>
    </section>
  );
}
