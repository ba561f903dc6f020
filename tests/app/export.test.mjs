// Taking notes out of the real window: the lesson printed to a PDF whose text stays text, and the
// notebook exported from the archive panel into a Markdown folder that a stock renderer reads.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readdirSync, readFileSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { By } from 'selenium-webdriver';
import { App, answerFileDialog, artifacts, waitFor } from './harness.mjs';

const shown = (app, locator, what, timeout = 30000) =>
  waitFor(what, async () => (await app.driver.findElements(locator))[0], timeout);

describe('export', () => {
  let app;
  let out;
  before(async () => {
    out = mkdtempSync(join(tmpdir(), 'velmora-export-'));
    app = await App.start();
    await app.editorStarted();
  });
  after(async () => {
    await app?.stop();
  });

  test('"Esporta lezione in PDF…" writes a PDF with the title, the card and the open bubble as text', async () => {
    await shown(app, By.css('.lesson-heading'), 'the editor');
    const title = await app.driver.findElement(By.css('.lesson-heading')).getText();
    const pdf = join(out, 'Lezione stampata.pdf');
    // The File menu's item and the header's menu both send this event.
    await app.driver.executeScript('window.__velmoraEmit("velmora-export-pdf", null)');
    await answerFileDialog('Esporta lezione in PDF', pdf);
    await shown(app, By.xpath('//*[contains(normalize-space(.), "Lezione esportata")]'), 'the saved message', 60000);
    assert.ok(existsSync(pdf));
    assert.deepEqual(readdirSync(out), ['Lezione stampata.pdf'], 'no staging file stays behind');

    const text = execFileSync('pdftotext', ['-layout', pdf, '-']).toString().replace(/\s+/g, ' ');
    for (const expected of [title, 'Appunti della lezione', 'Ogni idea ha un punto di partenza.', 'Un punto nel testo',
                            'collegato a una posizione reale']) {
      assert.ok(text.includes(expected), `${expected} in ${text}`);
    }
    // pdftotext may drop the spaces of the small footer "1 / 2" when it rebuilds the words.
    assert.match(text, /\b1 ?\/ ?\d+/, 'page numbers at the foot');
    execFileSync('pdftoppm', ['-png', '-r', '60', pdf, join(artifacts, 'export-lesson-pdf')]);
    assert.ok(statSync(join(artifacts, 'export-lesson-pdf-1.png')).size > 0);
    await app.screenshot('export-pdf-saved');
  });

  test('"Esporta quaderno in Markdown…" writes a new folder of Markdown files', async () => {
    const close = await shown(app, By.xpath('//*[@role="dialog"]//button[normalize-space(.)="Chiudi"]'), 'the close button');
    await close.click();
    await waitFor('the management section', async () => {
      const bar = (await app.driver.findElements(By.css('.management-bar')))[0];
      if (!bar) return false;
      if ((await bar.getAttribute('aria-expanded')) === 'true') return true;
      await bar.click().catch(() => undefined);
      return false;
    }, 20000, 500);
    const exportButton = await shown(app, By.css('[data-action="export-markdown"]'), 'the export button');
    await waitFor('the export button enabled', () => exportButton.isEnabled());
    await exportButton.click();
    const folder = join(out, 'Quaderno esportato');
    await answerFileDialog('Esporta quaderno in Markdown', folder);
    await shown(app, By.xpath('//*[contains(normalize-space(.), "Quaderno esportato:")]'), 'the exported message', 60000);
    await app.screenshot('export-markdown-done');

    const files = readdirSync(folder);
    assert.equal(files.length, 1, files.join(', '));
    const markdown = readFileSync(join(folder, files[0]), 'utf8');
    assert.match(markdown, /^# /);
    assert.match(markdown, /\[\^1\]:/, 'the bubble is a footnote');
    const html = execFileSync('cmark-gfm', ['-e', 'footnotes', join(folder, files[0])]).toString();
    for (const expected of ['Ogni idea ha un punto di partenza.', 'Un punto nel testo', 'class="footnotes"']) {
      assert.ok(html.includes(expected), `${expected} in ${html}`);
    }
    assert.deepEqual(readdirSync(out).sort(), ['Lezione stampata.pdf', 'Quaderno esportato']);
  });
});
