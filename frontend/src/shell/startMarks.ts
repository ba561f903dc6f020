// Moments of the start-up that the whole-app benchmark reads: each is written once to the page's
// console with the wall-clock time, comparable with the time the program was started. The
// console reaches nobody unless the program was started to print it (VELMORA_CONSOLE=1).

export type StartMark = 'editable';

const written = new Set<StartMark>();

/** Notes `mark` the first time it happens; later calls do nothing. */
export function markStart(mark: StartMark): void {
  if (written.has(mark)) return;
  written.add(mark);
  console.info(`velmora-start ${mark} ${Date.now()}`);
}
