// How a notebook file is named to a person: its file name without folder or extension.

/** "…/Il mio quaderno.velmoranotes" → "Il mio quaderno"; '' for no path. */
export function notebookName(path: string): string {
  const file = path.split(/[\\/]/).pop() ?? '';
  return file.replace(/\.velmoranotes$/i, '');
}
