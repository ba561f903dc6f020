// What every browser suite shares: where the built editor and the artifacts live, how Debian's
// Chromium is started (never a downloaded browser), and the ok/not ok reporting with its exit code.
import { fileURLToPath } from 'node:url';

export const DIST = process.env.EDITOR_DIST ?? fileURLToPath(new URL('../../dist/', import.meta.url));
export const ARTIFACTS = fileURLToPath(new URL('../../../build/test-artifacts/', import.meta.url));
export const CHROMIUM = process.env.CHROMIUM_PATH ?? '/usr/bin/chromium';

/** Chromium's flags for this machine's closed network, plus `extra`. */
export function chromiumArgs(...extra) {
  return [
    '--headless',
    '--no-sandbox',
    '--disable-gpu',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    ...extra,
  ];
}

const results = [];

/** Runs one named check and records its outcome; a failure does not stop the suite. */
export async function check(name, body) {
  try {
    await body();
    results.push([name, null]);
    console.log(`ok - ${name}`);
  } catch (error) {
    results.push([name, error]);
    console.log(`not ok - ${name}\n  ${String(error?.stack ?? error).split('\n').join('\n  ')}`);
  }
}

export function expect(condition, message) {
  if (!condition) throw new Error(message);
}

/** Runs the suite's `main`, prints the totals and ends the process with 0 only when all passed. */
export async function run(name, main) {
  try {
    await main();
  } catch (error) {
    results.push([name, error]);
    console.log(`not ok - ${name}\n  ${String(error?.stack ?? error)}`);
  }
  const failed = results.filter(([, error]) => error !== null).length;
  console.log(`${results.length - failed} passed, ${failed} failed`);
  process.exit(failed === 0 ? 0 : 1);
}
