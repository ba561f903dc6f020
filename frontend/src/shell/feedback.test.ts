import { describe, expect, it } from 'vitest';
import { LEGACY_CLEANUP_NOTE, feedbackParts, type FeedbackSources } from './feedback';

const CHANGED = '[VL_SAVE_GENERATION] Sessione, revisione o file cambiato. Le modifiche in memoria restano da salvare.';
const none: FeedbackSources = { archiveError: null, backupProblem: '', status: 'Salvato in locale', legacyCleanupDetected: false };

describe('the critical feedback bar', () => {
  it.each<[string, Partial<FeedbackSources>, string[]]>([
    ['is empty while all is well', {}, []],
    ['shows a save failure, but not other statuses', { status: 'Salvataggio fallito: disco pieno' }, ['Salvataggio fallito: disco pieno']],
    ['ignores the unsaved status', { status: 'Modifiche da salvare…' }, []],
    [
      'keeps the fixed order of its parts',
      { archiveError: 'A', backupProblem: 'B', status: 'Salvataggio fallito: C', legacyCleanupDetected: true },
      ['A', 'B', 'Salvataggio fallito: C', LEGACY_CLEANUP_NOTE],
    ],
    [
      'says one failure once when the save and the backup status both report it',
      { backupProblem: CHANGED, status: `Salvataggio fallito: ${CHANGED}` },
      [`Salvataggio fallito: ${CHANGED}`],
    ],
    ['says twice-reported identical texts once', { archiveError: 'X', backupProblem: 'X' }, ['X']],
    [
      'keeps distinct failures that only share words',
      { archiveError: 'Disco pieno', backupProblem: 'Cartella backup assente' },
      ['Disco pieno', 'Cartella backup assente'],
    ],
  ])('%s', (_, sources, expected) => {
    expect(feedbackParts({ ...none, ...sources })).toEqual(expected);
  });
});
