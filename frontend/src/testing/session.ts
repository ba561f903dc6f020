// A notebook session as the tests of its users want it: over a fake host, with the starter
// notebook for a fresh archive and save timers that fire on the next turn of the event loop.
import { NotebookSession } from '../shell/session';
import { starterNotebook } from '../notebook/starter';
import type { FakeHost } from './fakeHost';

export function testSession(host: FakeHost): NotebookSession {
  return new NotebookSession({
    host,
    starter: () => starterNotebook((k) => k),
    timers: { set: (run) => setTimeout(run, 0), clear: (h) => clearTimeout(h as ReturnType<typeof setTimeout>) },
  });
}
