import { useEffect, useMemo, useRef, useState, useSyncExternalStore } from 'react';
import { flushSync } from 'react-dom';
import type { NotebookSession } from '../shell/session';
import type { CommandHost } from '../repository/repository';
import type { KeyValueStorage, LanguageHost } from '../i18n/i18n';
import { translate as t } from '../i18n/i18n';
import { display } from '../i18n';
import { messageOf } from '../i18n/display';
import { listen } from '../bridge/native';
import { dialogActive, editableOf, focusTargetOf } from '../shell/keyboard';
import { installPageEvents } from '../shell/pageEvents';
import { registerCommands, runCommand } from '../shell/commands';
import { ShortcutSheet } from './ShortcutSheet';
import { routeUndo, undoKey, undoPlace, type UndoCommand } from '../shell/undo';
import { feedbackCodes, feedbackText } from '../shell/feedback';
import { notebookName } from '../management/names';
import { useLanguage, useSession } from './hooks';
import { Editor } from './Editor';
import { ExitOverlay } from './ExitOverlay';
import { ContextMenuHost } from './menu/ContextMenuView';
import { menuKey } from './menu/contextMenu';
import { RefusedLessonsView } from './RefusedLessonsView';
import { LanguageSelect } from './LanguageSelect';
import { PasswordDialog } from './PasswordDialog';
import { Sidebar } from './sidebar/Sidebar';
import { starterNotebook } from '../notebook/starter';
import { StartupController, screenOf } from '../management/startup';
import { ArchiveActions } from '../management/archiveActions';
import { LaunchedFiles, OPEN_FILE_EVENT } from '../management/launch';
import { StartupScreen } from './startup/StartupScreen';
import { ManagementSection } from './management/ManagementSection';
import { ArchivePanel, useActions } from './management/ArchivePanel';
import { PasswordAskDialog } from './management/PasswordAskDialog';
import { BackupPanel, problemOf } from '../management/backup';
import { BackupPanelView, useBackup } from './management/BackupPanelView';
import { MarkdownExport } from '../export/markdownExport';
import { ExportMarkdownButton, MarkdownExportDialog } from '../export/MarkdownExportView';
import { LessonPrint } from '../export/lessonPrint';
import { PrintView, PrintOutcomeDialog } from '../export/PrintView';
import { LessonPng } from '../export/lessonPng';
import { PngExportDialog, PngExportView } from '../export/PngExportView';
import { installLinkOpening } from '../richtext/externalLinks';
import { Modal } from './sidebar/Modal';

export const VERSION = '1.0.2';

const MAC = /Mac/i.test(navigator.platform);
/** The focus-mode shortcut as this platform writes it. */
export const FOCUS_SHORTCUT = MAC ? '⌘⇧F' : 'Ctrl+Shift+F';

interface Props {
  session: NotebookSession;
  host: CommandHost;
  native: boolean;
  storage: KeyValueStorage | undefined;
  languageHost: LanguageHost | undefined;
}

export function App({ session, host, native, storage, languageHost }: Props) {
  useLanguage();
  const state = useSession(session);
  const [startup] = useState(() => new StartupController(host, session, native, storage));
  const [actions] = useState(
    () => new ArchiveActions(host, session, native, () => starterNotebook(t), () => startup.answered()),
  );
  const [launched] = useState(() => new LaunchedFiles(host, session, actions));
  const start = useSyncExternalStore(
    (listener) => startup.subscribe(listener),
    () => startup.snapshot(),
  );
  const action = useActions(actions);
  const [exporter] = useState(() => new MarkdownExport(host, session, native));
  // The File menu's item reaches us as an event.
  useEffect(() => listen('velmora-export-markdown', () => void exporter.start()), [exporter]);
  const [printer] = useState(() => new LessonPrint(host, session, native));
  useEffect(() => {
    const stops = [
      listen('velmora-print', () => printer.start('print')),
      listen('velmora-export-pdf', () => printer.start('pdf')),
    ];
    return () => stops.forEach((stop) => stop());
  }, [printer]);
  const [pictures] = useState(() => new LessonPng(host, session, native));
  useEffect(() => listen('velmora-export-png', () => pictures.start()), [pictures]);
  // Ctrl+click on a link in a text: the desktop opens it; the preview in a browser has no desktop.
  const [linkProblem, setLinkProblem] = useState<string | null>(null);
  useEffect(() => {
    if (!native) return undefined;
    return installLinkOpening(document, (href) => {
      host.invoke('open_link', { url: href }).catch((error: unknown) => setLinkProblem(messageOf(error)));
    });
  }, [host, native]);
  // The backup status opens the archive natively, so it waits until the start-up question is settled.
  const [asked, setAsked] = useState(false);
  const archivePath = state.info?.path ?? '';
  const backupsAvailable =
    native && state.info?.kind === 'sqlite' && state.info.locked !== true && state.workspace !== null;
  const availableRef = useRef(backupsAvailable);
  availableRef.current = backupsAvailable;
  // One backup panel per archive: a switch starts a fresh history and polling.
  const backup = useMemo(
    () => new BackupPanel(host, session, actions, () => availableRef.current),
    // eslint-disable-next-line react-hooks/exhaustive-deps -- the path is the key of the panel's life
    [host, session, actions, archivePath],
  );
  const backupState = useBackup(backup);
  useEffect(() => {
    if (!native || !asked) return undefined;
    backup.start();
    return () => backup.stop();
  }, [backup, native, asked]);
  // The native side decides whether a copy is due; we only offer it the moments to check.
  useEffect(() => {
    if (!backupsAvailable) return undefined;
    const due = () => {
      if (document.visibilityState !== 'hidden') void backup.automatic();
    };
    const timer = window.setInterval(due, 60_000);
    window.addEventListener('focus', due);
    document.addEventListener('visibilitychange', due);
    return () => {
      window.clearInterval(timer);
      window.removeEventListener('focus', due);
      document.removeEventListener('visibilitychange', due);
    };
  }, [backup, backupsAvailable]);

  useEffect(() => {
    // Listening first: a file handed over after the question below is then not missed.
    const stop = native ? listen(OPEN_FILE_EVENT, () => void launched.request()) : () => undefined;
    const begin = async () => {
      const opener = native && (await launched.pending()) ? () => launched.request() : undefined;
      await startup.begin(opener);
    };
    void begin().finally(() => setAsked(true));
    return () => {
      stop();
      launched.dispose();
    };
  }, [startup, launched, native]);

  // The shell routes its paste shortcut through the menu (macOS, and Linux as well): the canvas
  // takes it from the window.
  useEffect(() => {
    if (!native || !/Mac|Linux/i.test(navigator.platform)) return undefined;
    return listen('velmora-native-paste', (payload) => {
      const event = new CustomEvent('velmora-native-paste', { detail: payload, cancelable: true });
      // No canvas on screen (start-up screen, password fields): the shortcut is still the
      // ordinary paste of the focused field.
      if (window.dispatchEvent(event)) void host.invoke('native_standard_paste').catch(() => undefined);
    });
  }, [native, host]);

  // One undo for the page: the menu (and its keys, which the window takes first) and the keys
  // that reach the page go where the focus is. Rich text and fields answer their own keys; what
  // is left is the canvas's, wherever the focus fell (a deleted image's button is gone).
  useEffect(() => {
    const env = {
      activeElement: () => document.activeElement,
      fieldCommand: (command: UndoCommand) => void document.execCommand(command),
    };
    const onKey = (event: KeyboardEvent) => {
      // Shift+F10 and the menu key open the focused item's own menu, as a right-click would.
      // Text keeps the browser's editing menu.
      if (!event.defaultPrevented && menuKey(event)) {
        const target = document.activeElement;
        const place = focusTargetOf(target);
        if (target instanceof HTMLElement && place !== 'field' && place !== 'editable') {
          event.preventDefault();
          const rect = target.getBoundingClientRect();
          const x = Math.round(rect.left + Math.min(24, rect.width / 2));
          const y = Math.round(rect.top + Math.min(24, rect.height / 2));
          target.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: x, clientY: y }));
        }
        return;
      }
      const command = event.defaultPrevented || event.isComposing ? null : undoKey(event);
      if (command === null || undoPlace(document.activeElement).kind !== 'canvas') return;
      if (session.snapshot().exit.phase !== 'idle') return;
      event.preventDefault();
      routeUndo(command, env);
    };
    window.addEventListener('keydown', onKey);
    if (!native) return () => window.removeEventListener('keydown', onKey);
    const fromMenu = (command: UndoCommand) => () => {
      if (session.snapshot().exit.phase === 'idle') routeUndo(command, env);
    };
    const stopUndo = listen('velmora-undo', fromMenu('undo'));
    const stopRedo = listen('velmora-redo', fromMenu('redo'));
    return () => {
      window.removeEventListener('keydown', onKey);
      stopUndo();
      stopRedo();
    };
  }, [native, session]);

  // The close handshake: armed once, then the native side may ask us to save before exit.
  useEffect(() => {
    const stop = listen('velmora-save-before-exit', () => void session.exit.request());
    if (native) void host.invoke('frontend_ready').catch(() => undefined);
    return stop;
  }, [session, host, native]);

  // Whether the editor itself is on screen, read by the key handlers without re-registering them.
  const editorShown = useRef(false);
  useEffect(
    () =>
      installPageEvents(session, {
        window,
        document,
        native,
        editorShown: () => editorShown.current,
        focus: () => ({ dialog: dialogActive(document), target: focusTargetOf(document.activeElement) }),
        editableTarget: (target) => {
          const place = target instanceof Element ? focusTargetOf(editableOf(target)) : 'other';
          return place === 'field' || place === 'editable';
        },
        applyNow: (change) => flushSync(change),
        perform: (command) => void runCommand(command),
      }),
    [session, native],
  );
  const [sheetOpen, setSheetOpen] = useState(false);
  useEffect(() => registerCommands({ shortcuts: () => setSheetOpen(true) }), []);

  const inert = state.busy || state.exit.phase !== 'idle';
  // While closing, the overlay is the only thing the keyboard may reach.
  const closingInert = state.exit.phase !== 'idle' || undefined;
  // The close overlay takes over: nothing beneath it keeps the keyboard (a half-typed word included).
  const closing = state.exit.phase === 'saving';
  useEffect(() => {
    if (!closing) return;
    if (document.activeElement instanceof HTMLElement) document.activeElement.blur();
    setSheetOpen(false);
    // A password question of the archive controls belongs to the operation the close waits for:
    // left open under the overlay it would hold the close forever, so closing cancels it.
    actions.snapshot().ask?.answer(null);
  }, [closing, actions]);
  const feedbackSources = {
    archiveError: state.archiveError,
    backupProblem: state.workspace !== null ? problemOf(backupState) : null,
    status: state.status,
    legacyCleanupDetected: state.info?.legacyCleanupDetected === true,
  };
  const feedback = feedbackText(feedbackSources);
  const feedbackDetails = feedbackCodes(feedbackSources);

  const screen = screenOf(start, state);
  editorShown.current = screen === 'editor';
  const focused = state.focusMode && screen === 'editor';
  const focusLabel = t(focused ? 'Esci da Focus' : 'Massimizza canvas');
  // Nothing loads while the start-up question waits for an answer.
  const statusText = screen === 'startup' ? '' : display(state.status);
  let body;
  if (screen === 'load-error') {
    body = (
      <section className="load-error" role="alert">
        <h1>{t('Impossibile aprire l’archivio locale')}</h1>
        <p className="inline-error">{display(start.error ?? state.loadError ?? '')}</p>
        <p>{t('I dati esistenti sono conservati. Non vengono sovrascritti. Consulta la procedura di recupero nel README.')}</p>
        <button type="button" onClick={() => window.location.reload()}>
          {t('Riprova')}
        </button>
        {state.recovery !== null && (
          <div className="recovery">
            {state.recovery.message !== '' && <p>{display(state.recovery.message)}</p>}
            {(state.recovery.backupAvailable || state.info?.encrypted === true) && (
              <button
                type="button"
                className="secondary"
                disabled={state.restoring}
                onClick={() => {
                  void session.restore().then((restored) => {
                    if (restored) window.location.reload();
                  });
                }}
              >
                {t(state.restoring ? 'Ripristino in corso…' : 'Ripristina backup valido e conserva originale')}
              </button>
            )}
            {state.recovery.files.length > 0 && (
              <details>
                <summary>
                  {t('File recuperabili conservati (')}
                  {state.recovery.files.length})
                </summary>
                <ul>
                  {state.recovery.files.map((file) => (
                    <li key={file}>{file}</li>
                  ))}
                </ul>
              </details>
            )}
          </div>
        )}
        <ArchivePanel actions={actions} state={state} native={native} storage={storage} />
        {native && <BackupPanelView panel={backup} reportsProblems={false} />}
      </section>
    );
  } else if (screen === 'startup') {
    body = (
      <StartupScreen
        path={start.path ?? ''}
        startup={startup}
        actions={actions}
        state={state}
        native={native}
        storage={storage}
        languageHost={languageHost}
      >
        {native && <BackupPanelView panel={backup} reportsProblems={false} />}
      </StartupScreen>
    );
  } else if (screen === 'opening') {
    body = <p className="opening">{t('Apertura di Velmora Notes…')}</p>;
  } else {
    body = (
      <>
        {!focused && (
          <ManagementSection
            actions={actions}
            state={state}
            native={native}
            storage={storage}
            extraAction={
              native &&
              state.info?.kind === 'sqlite' && <ExportMarkdownButton exporter={exporter} disabled={inert} />
            }
          >
            {native && <BackupPanelView panel={backup} reportsProblems />}
          </ManagementSection>
        )}
        <Editor key={state.canvasKey} session={session} workspace={state.workspace!} disabled={inert} />
      </>
    );
  }

  return (
    <div className={`app${focused ? ' focus-mode' : ''}`} data-busy={inert ? 'true' : 'false'}>
      <aside className="sidebar" hidden={focused} inert={closingInert}>
        <div className="brand">
          <span className="brand-mark" aria-hidden="true">
            ●
          </span>
          <span>Velmora Notes</span>
        </div>
        <p className="subtitle">{t('Il tuo quaderno locale')}</p>
        {/* The notebook's name; where its file lives is in the tooltip and the archive panel. */}
        <p className="archive-path" title={state.info?.path ?? ''}>
          {state.info?.kind === 'preview' ? t('Anteprima browser') : notebookName(state.info?.path ?? '')}
        </p>
        <Sidebar session={session} state={state} />
        {/* The start-up card has its own selector, next to the question. */}
        {screen !== 'startup' && <LanguageSelect storage={storage} host={languageHost} />}
        <p className="version">v{VERSION}</p>
      </aside>
      <main className={screen === 'editor' ? 'main editor-screen' : 'main'} inert={inert || undefined}>
        {feedback !== '' && (
          <div className="feedback" role="alert" title={feedbackDetails || undefined} data-codes={feedbackDetails || undefined}>
            {feedback}
          </div>
        )}
        {screen === 'editor' && <RefusedLessonsView session={session} state={state} />}
        {body}
      </main>
      <footer className="statusbar" inert={closingInert}>
        <span className="status" role="status" data-status={state.status} title={statusText}>
          {statusText}
        </span>
        {screen === 'editor' && (
          <>
            <div className="mode" role="group" aria-label={t('Modalità')}>
              <button
                type="button"
                className={state.editing ? '' : 'secondary'}
                aria-pressed={state.editing}
                aria-label={t('Modifica')}
                title={t('Modifica')}
                onClick={() => session.setEditing(true)}
              >
                <BarGlyph shape="edit" />
                <span className="bar-label">{t('Modifica')}</span>
              </button>
              <button
                type="button"
                className={state.editing ? 'secondary' : ''}
                aria-pressed={!state.editing}
                aria-label={t('Consultazione')}
                disabled={session.queue.taskCount > 0}
                title={session.queue.taskCount > 0 ? t('Attendi il completamento delle immagini') : t('Consultazione')}
                onClick={() => session.setEditing(false)}
              >
                <BarGlyph shape="read" />
                <span className="bar-label">{t('Consultazione')}</span>
              </button>
            </div>
            <button
              type="button"
              className="secondary focus-toggle"
              aria-pressed={focused}
              aria-label={focusLabel}
              aria-keyshortcuts={MAC ? 'Meta+Shift+F' : 'Control+Shift+F'}
              title={t('{{v0}} · ⌘⇧F su macOS / Ctrl+Shift+F su Windows', { v0: focusLabel })}
              disabled={inert}
              onClick={() => session.setFocusMode(!focused)}
            >
              <BarGlyph shape={focused ? 'restore' : 'maximize'} />
              <span className="bar-label">{focusLabel}</span> <kbd>{FOCUS_SHORTCUT}</kbd>
            </button>
            <button
              type="button"
              className="save"
              title={t('Salva adesso · Cmd/Ctrl+S')}
              disabled={state.workspace === null || inert}
              onClick={() => void session.flush()}
            >
              {t('Salva')}
            </button>
          </>
        )}
        <span className="statusbar-version">v{VERSION}</span>
      </footer>
      {state.password !== null && <PasswordDialog key={state.password.attempt} request={state.password} />}
      {action.ask !== null && <PasswordAskDialog key={action.ask.mode} ask={action.ask} />}
      <ContextMenuHost />
      {sheetOpen && <ShortcutSheet onClose={() => setSheetOpen(false)} />}
      <MarkdownExportDialog exporter={exporter} />
      <PrintView printer={printer} host={host} />
      <PrintOutcomeDialog printer={printer} />
      <PngExportView exporter={pictures} host={host} />
      <PngExportDialog exporter={pictures} />
      {linkProblem !== null && (
        <Modal label={t('Collegamento')} role="alertdialog" onClose={() => setLinkProblem(null)}>
          <h3>{t('Collegamento')}</h3>
          <p className="inline-error">{display(linkProblem)}</p>
          <div className="action-row">
            <button type="button" onClick={() => setLinkProblem(null)}>
              {t('Chiudi')}
            </button>
          </div>
        </Modal>
      )}
      <ExitOverlay state={state.exit} session={session} refused={state.refused} />
    </div>
  );
}

const GLYPHS = {
  edit: 'M3 13l1-3.5L11 2.5 13.5 5 6.5 12z M9.5 4l2.5 2.5',
  read: 'M1.5 8s2.5-4.5 6.5-4.5S14.5 8 14.5 8 12 12.5 8 12.5 1.5 8 1.5 8z M8 6a2 2 0 1 0 0 4 2 2 0 1 0 0-4z',
  maximize: 'M2 6V2h4 M10 2h4v4 M14 10v4h-4 M6 14H2v-4',
  restore: 'M6 2v4H2 M14 6h-4V2 M10 14v-4h4 M2 10h4v4',
} as const;

/**
 * The status bar buttons' marks: shown alone, beside the name in the tooltip and the accessible
 * name, where the bar is too narrow for the words of every language.
 */
function BarGlyph({ shape }: { shape: keyof typeof GLYPHS }) {
  return (
    <svg className="bar-glyph" viewBox="0 0 16 16" width="14" height="14" aria-hidden="true">
      <path d={GLYPHS[shape]} />
    </svg>
  );
}
