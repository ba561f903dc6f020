// The clock, identities and translated default titles the tree operations run with in the page.
import { translate as t } from '../../i18n/i18n';
import { newId } from '../../notebook/ids';
import type { TreeEnv } from '../../tree/operations';

export function treeEnv(): TreeEnv {
  return {
    now: () => new Date(),
    newId,
    texts: {
      newFolder: t('Nuova cartella'),
      newLesson: t('Nuova lezione'),
      notes: t('Appunti della lezione'),
      copyOf: (title) => t('{{v0}} (copia)', { v0: title }),
    },
  };
}
