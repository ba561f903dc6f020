// A link in a lesson's text opened outside the window: Ctrl+click hands it to the desktop's
// handler for web pages (here a stand-in registered as the default in a fresh XDG folder, which
// writes down what it was given), a plain click follows nothing, and the page stays where it is.
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, describe, test } from 'node:test';
import { Key } from 'selenium-webdriver';
import { App, sleep, waitFor, xdotool } from './harness.mjs';
import { css, offer, releaseClipboard, shown, waitSaved } from './page.mjs';
import { caretAtEnd } from './lesson.mjs';

const ADDRESS = 'https://example.org/lezioni/storia?capitolo=2';

describe('links opened outside the window', () => {
  let app;
  after(async () => {
    releaseClipboard();
    await app?.stop();
  });

  test('Ctrl+click opens a pasted link in the desktop\'s browser; a plain click opens nothing', async () => {
    app = await App.start();
    // The stand-in browser, made the default for web addresses of this run only.
    const opened = join(app.runDir, 'opened.txt');
    const browser = join(app.runDir, 'stand-in-browser');
    writeFileSync(browser, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`);
    chmodSync(browser, 0o755);
    mkdirSync(join(app.dataHome, 'applications'), { recursive: true });
    writeFileSync(join(app.dataHome, 'applications', 'velmora-stand-in-browser.desktop'),
      `[Desktop Entry]\nType=Application\nName=Stand-in browser\nExec=${browser} %u\nNoDisplay=true\n` +
      'MimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;\n');
    writeFileSync(join(app.dataHome, 'applications', 'mimeapps.list'),
      '[Default Applications]\nx-scheme-handler/http=velmora-stand-in-browser.desktop\n' +
      'x-scheme-handler/https=velmora-stand-in-browser.desktop\n');
    await waitSaved(app);

    const file = join(app.runDir, 'link.html');
    writeFileSync(file, `<meta charset="utf-8"><p>Vedi il <a href="${ADDRESS}">capitolo due</a> del libro.</p>`);
    await offer('text/html', file);
    await caretAtEnd(app);
    await xdotool('key', '--clearmodifiers', 'ctrl+v');
    const link = await shown(app, css(`.block-card a[href="${ADDRESS}"]`), 'the pasted link');
    await waitSaved(app);
    const page = await app.driver.getCurrentUrl();

    await link.click();
    // Nothing is observable when nothing opens: give a handler the time it would take.
    await sleep(1500);
    assert.equal(existsSync(opened), false, 'a plain click opened the link');

    await app.driver.actions().keyDown(Key.CONTROL).click(link).keyUp(Key.CONTROL).perform();
    await waitFor('the link handed to the browser', () => existsSync(opened), 20000);
    await sleep(500);
    assert.deepEqual(readFileSync(opened, 'utf8').trim().split('\n'), [ADDRESS], 'opened once, as written');
    assert.equal(await app.driver.getCurrentUrl(), page, 'the page stayed');
    assert.equal((await app.driver.findElements(css('[role="alertdialog"]'))).length, 0, 'no failure shown');
  });
});
