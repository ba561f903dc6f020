// The harness's own start-up rule: a driver that cannot bind its port is noticed at once, so that
// the start can try another port instead of waiting and then talking to whoever holds it.
import assert from 'node:assert/strict';
import { mkdtempSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describe, test } from 'node:test';
import { App } from './harness.mjs';

function listening() {
  return new Promise((done) => {
    const server = createServer();
    server.listen(0, '127.0.0.1', () => done(server));
  });
}

describe('starting WebKitWebDriver', () => {
  for (const [what, taken, expected] of [
    ['a port someone else holds is given up quickly', true, false],
    ['a free port gives a driver that answers', false, true],
  ]) {
    test(what, async () => {
      const holder = await listening();
      const { port } = holder.address();
      if (!taken) await new Promise((done) => holder.close(done));
      const app = new App();
      app.runDir = mkdtempSync(join(tmpdir(), 'velmora-harness-'));
      app.dataHome = join(app.runDir, 'data');
      const started = Date.now();
      try {
        assert.equal(await app.startDriver(port), expected);
        assert.ok(Date.now() - started < 10000, 'decided before the wait for a driver runs out');
      } finally {
        app.driverProcess?.kill('SIGKILL');
        if (taken) holder.close();
      }
    });
  }
});
