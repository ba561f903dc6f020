// How a notebook file is named to a person: its file name without folder or extension.
import { fileName } from './paths';

/** "…/Il mio quaderno.velmoranotes" → "Il mio quaderno"; '' for no path. */
export function notebookName(path: string): string {
  return path === '' ? '' : fileName(path).replace(/\.velmoranotes$/i, '');
}
