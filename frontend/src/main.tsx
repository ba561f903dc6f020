import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { I18nextProvider } from 'react-i18next';
import './styles.css';
import { invoke, isNative } from './bridge/native';
import { languageState, translate, type LanguageHost } from './i18n/i18n';
import { NotebookSession } from './shell/session';
import { PreviewHost, browserLock } from './preview/previewHost';
import { PreviewAssets, browserDecoder, indexedDbAssets } from './preview/assets';
import { invokeBytes } from './bridge/native';
import { starterNotebook } from './notebook/starter';
import type { CommandHost } from './repository/repository';
import { pageStorage } from './ui/storage';
import { App } from './ui/App';
import { installMedia } from './media/media';

async function start(): Promise<void> {
  const native = isNative();
  const storage = pageStorage();
  const host: CommandHost = native
    ? { invoke, invokeBytes }
    : new PreviewHost(
        storage ?? { getItem: () => null, setItem: () => { throw new Error('no storage'); }, removeItem: () => undefined },
        browserLock,
        new PreviewAssets(indexedDbAssets(), browserDecoder),
      );
  installMedia(host);
  const languageHost: LanguageHost | undefined = native
    ? {
        preferences: () => invoke<string[]>('ui_language_preferences'),
        setLanguage: async (code) => {
          await invoke('set_ui_language', { locale: code });
        },
      }
    : undefined;

  // The language is settled before anything renders, so the first frame is already translated.
  await languageState.start({ storage, browserLocales: navigator.languages, host: languageHost });

  const session = new NotebookSession({ host, starter: () => starterNotebook(translate) });
  const root = document.getElementById('root');
  if (!root) return;
  createRoot(root).render(
    <StrictMode>
      {/* Views may also use useTranslation(); the instance is the one the language state drives. */}
      <I18nextProvider i18n={languageState.i18n}>
        <App session={session} host={host} native={native} storage={storage} languageHost={languageHost} />
      </I18nextProvider>
    </StrictMode>,
  );
}

void start();
