// The window as a user and the editor meet it: the embedded page under its policy, the
// navigation rule, the command channel and the native menu language.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { App, waitFor, sleep, xdotool } from './harness.mjs';

describe('window', () => {
  let app;
  before(async () => {
    app = await App.start();
    await app.editorStarted();  // its own set_ui_language must not race the test's
  });
  after(async () => {
    await app?.stop();
  });

  test('the page comes from velmora://localhost/ under the content-security policy', async () => {
    assert.equal(await app.driver.getCurrentUrl(), 'velmora://localhost/');
    assert.equal(await app.driver.getTitle(), 'Velmora Notes');
    await app.screenshot('window-start');
    const outcome = await app.driver.executeAsyncScript(`
      const done = arguments[0];
      const violations = [];
      document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective));
      const inline = document.createElement('script');
      inline.textContent = 'window.__inlineRan = true;';
      document.body.appendChild(inline);
      const blocked = async (url) => { try { await fetch(url); return false; } catch { return true; } };
      Promise.all([blocked('https://example.invalid/'), blocked('velmora://localhost/index.html')])
        .then(([network, self]) => setTimeout(() => done({ ran: window.__inlineRan === true, network, self, violations }), 200));`);
    assert.equal(outcome.ran, false, 'an inline script must not run');
    assert.equal(outcome.network, true, 'the network is not reachable from the page');
    assert.equal(outcome.self, true, 'connect-src names only the command channel');
    assert.ok(outcome.violations.some((d) => d.startsWith('script-src')), JSON.stringify(outcome.violations));
  });

  test('navigation away from the application page is refused', async () => {
    for (const target of ['/index.html?x', '/?', '/other.html', 'https://example.invalid/', 'velmora://localhost:1/']) {
      await app.driver.executeScript('location.href = arguments[0];', target);
      await sleep(400);
      assert.equal(await app.driver.getCurrentUrl(), 'velmora://localhost/', target);
    }
    // The page is still alive and served by the same origin.
    assert.equal(await app.driver.executeScript('return typeof window.__velmoraEmit'), 'function');
    await app.driver.executeScript('location.href = "/index.html#top";');
    await waitFor('the allowed navigation', async () => (await app.driver.getCurrentUrl()) === 'velmora://localhost/index.html#top');
  });

  test('commands answer JSON, refusals answer one text with a failing status', async () => {
    const preferences = await app.invoke('ui_language_preferences');
    assert.equal(preferences.status, 200);
    assert.match(preferences.type, /^application\/json/);
    // The page could read the cross-origin answer at all only because it named our origin.
    assert.deepEqual(JSON.parse(preferences.body), ['it-IT', 'it']);

    const cases = [
      ['no_such_command', {}, 404, 'Comando sconosciuto: no_such_command'],
      ['set_ui_language', { locale: 'pt-BR' }, 500, 'Unsupported UI language'],
      ['save_patch', { raw: '{}' }, 400, 'invalid args `session` for command `save_patch`: missing'],
      ['read_clipboard_asset', { requestId: 'r'.repeat(101) }, 400, 'Richiesta clipboard non valida'],
    ];
    for (const [command, args, status, body] of cases) {
      const answer = await app.invoke(command, args);
      assert.equal(answer.status, status, command);
      assert.equal(answer.body, body, command);
    }
    const malformed = await app.invoke('archive_info', null, 'application/json', [...Buffer.from('{"a":')]);
    assert.equal(malformed.status, 400);
    assert.equal(malformed.body, 'Argomenti JSON non validi');  // the reader's text would quote the body
    const notBinary = await app.invoke('import_asset', {});
    assert.equal(notBinary.body, 'Dati immagine binari richiesti');
    // Raw bytes reach the import, which refuses a truncated PNG with its own text.
    const bytes = await app.invoke('import_asset', null, 'application/octet-stream', [0x89, 0x50, 0x4e, 0x47]);
    assert.deepEqual([bytes.status, bytes.body], [500, 'Immagine corrotta o formato non supportato: usa PNG o JPEG']);
    // A round trip through the backend: the description of the open archive.
    const info = await app.invoke('archive_info');
    assert.equal(info.status, 200, info.body);
    assert.equal(typeof JSON.parse(info.body), 'object');
    // The process survived every refusal.
    assert.equal(app.exitStatus(), null);
  });

  test('set_ui_language relabels the native menu', async () => {
    assert.equal((await app.invoke('set_ui_language', { locale: 'fr-FR' })).status, 200);
    const french = await waitFor('the French menu', () => {
      const menu = app.menu();
      return menu && menu[1].title === 'Édition' ? menu : null;
    });
    assert.ok(french[1].items.includes('Coller'), JSON.stringify(french[1]));
    assert.equal(french[0].title, 'Fichier');
    await app.screenshot('menu-french');

    assert.equal((await app.invoke('set_ui_language', { locale: 'de-DE' })).status, 200);
    const german = await waitFor('the German menu', () => {
      const menu = app.menu();
      return menu && menu[1].title === 'Bearbeiten' ? menu : null;
    });
    assert.ok(german[1].items.includes('Einfügen'));
    assert.equal(german[0].items.at(-1), 'Beenden');
  });

  test('the window opens at 1440 × 960 and never gets smaller than 900 × 650', async () => {
    const id = await app.windowId();
    const geometry = async () => {
      const text = await xdotool('getwindowgeometry', id);
      const [, width, height] = text.match(/Geometry: (\d+)x(\d+)/);
      return [Number(width), Number(height)];
    };
    assert.deepEqual(await geometry(), [1440, 960]);
    await app.driver.manage().window().setRect({ width: 400, height: 300 });
    // The shrink is judged once it happened: on the untouched window any bound would hold.
    const [width, height] = await waitFor('the window to shrink', async () => {
      const size = await geometry();
      return size[0] !== 1440 || size[1] !== 960 ? size : null;
    });
    assert.deepEqual([width, height], [900, 650]);
  });

  test('Ctrl+V in the focused window goes to the editor as an event', async () => {
    await app.focusWindow();
    const before = app.events().filter((name) => name === 'velmora-native-paste').length;
    await xdotool('key', '--clearmodifiers', 'ctrl+v');
    await waitFor('the paste event', () => app.events().filter((name) => name === 'velmora-native-paste').length === before + 1);
  });
});
