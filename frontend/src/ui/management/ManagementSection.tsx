import './management.css';
import { useState } from 'react';
import { translate as t, type KeyValueStorage } from '../../i18n/i18n';
import { display } from '../../i18n';
import type { SessionSnapshot } from '../../shell/session';
import type { ArchiveActions } from '../../management/archiveActions';
import { managementOpen, setManagementOpen } from '../../management/preferences';
import { fileName } from '../../management/paths';
import { ArchivePanel, securityLabel } from './ArchivePanel';

interface Props {
  actions: ArchiveActions;
  state: SessionSnapshot;
  native: boolean;
  storage: KeyValueStorage | undefined;
  children?: React.ReactNode;
  extraAction?: React.ReactNode;
}

/** "Archivio · sicurezza · backup": a bar with the file and its protection, expanding into the panels. */
export function ManagementSection({ actions, state, native, storage, children, extraAction }: Props) {
  const [open, setOpen] = useState(() => managementOpen(storage));
  const [error, setError] = useState<string | null>(null);
  const path = state.info?.kind === 'preview' ? t('Anteprima browser') : fileName(state.info?.path ?? '');
  return (
    <section className="management" data-open={open ? 'true' : 'false'}>
      <button
        type="button"
        className="management-bar"
        aria-expanded={open}
        onClick={() => {
          setOpen(!open);
          setError(setManagementOpen(storage, !open));
        }}
      >
        <span className="management-chevron" aria-hidden="true">
          {open ? '▾' : '▸'}
        </span>
        <span className="management-title">{t('Archivio · sicurezza · backup')}</span>
        <span className="management-file" title={state.info?.path ?? ''}>
          {path}
        </span>
        {state.info && state.info.kind !== 'preview' && (
          <span className="badge" data-security={securityLabel(state, true)}>
            {t(securityLabel(state, true))}
          </span>
        )}
      </button>
      {error !== null && <p className="inline-error">{display(error)}</p>}
      {open && (
        <div className="management-body">
          <ArchivePanel actions={actions} state={state} native={native} storage={storage} extraAction={extraAction} />
          {children}
        </div>
      )}
    </section>
  );
}
