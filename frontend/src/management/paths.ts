/** The last component of a path, reading "\" as "/". */
export function fileName(path: string): string {
  const parts = path.replace(/\\/g, '/').split('/').filter((part) => part !== '');
  return parts.length > 0 ? parts[parts.length - 1]! : path;
}
