import { useState } from 'react';
import { LANGUAGES, LANGUAGE_NAMES, SYSTEM_CHOICE } from '../i18n/languages';
import { languageState, translate as t, type KeyValueStorage, type LanguageHost } from '../i18n/i18n';
import { display } from '../i18n';
import { useLanguage } from './hooks';

interface Props {
  storage: KeyValueStorage | undefined;
  host: LanguageHost | undefined;
}

export function LanguageSelect({ storage, host }: Props) {
  useLanguage();
  const [error, setError] = useState<string | null>(null);
  const label = t('Lingua dell’interfaccia');
  return (
    <div className="language">
      <label>
        <span className="language-label">{label}</span>
        <select
          value={languageState.choice}
          onChange={(event) => {
            setError(null);
            languageState.choose(event.target.value, storage, host).catch((failure: unknown) => setError(String(failure)));
          }}
        >
          <option value="system">{t(SYSTEM_CHOICE)}</option>
          {LANGUAGES.map((code) => (
            <option key={code} value={code} lang={code}>
              {LANGUAGE_NAMES[code]}
            </option>
          ))}
        </select>
      </label>
      {error !== null && <p className="inline-error" role="alert">{display(error)}</p>}
    </div>
  );
}
