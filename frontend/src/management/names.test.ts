import { describe, expect, it } from 'vitest';
import { notebookName } from './names';

describe('notebookName', () => {
  it.each([
    ['/home/ada/.local/share/com.velmoranotes.prototype/Il mio quaderno.velmoranotes', 'Il mio quaderno'],
    ['/tmp/Corso.VELMORANOTES', 'Corso'],
    ['/tmp/senza estensione', 'senza estensione'],
    ['/tmp/doppio.velmoranotes.velmoranotes', 'doppio.velmoranotes'],
    ['', ''],
  ])('%s → %s', (path, name) => expect(notebookName(path)).toBe(name));
});
