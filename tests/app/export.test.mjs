// Taking notes out of the real window: a lesson with text, a bubble, a canvas image and the line
// of its point printed to a PDF whose text stays text and whose image shows, saved as PNG
// pictures at 1× and 2×, and the notebook exported from the archive panel into a Markdown folder
// that a stock renderer reads. Renderings and screenshots: build/test-artifacts/export-*.png.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readdirSync, readFileSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { By } from 'selenium-webdriver';
import { App, answerFileDialog, artifacts, waitFor } from './harness.mjs';
import { imageWithPoint, picture } from './canvas.mjs';
import { openManagement, shown as shownWithin, waitSaved } from './page.mjs';

const shown = (app, locator, what, timeout = 30000) => shownWithin(app, locator, what, timeout);

// The canvas image is this orange, which nothing else in the lesson is.
const ORANGE = '#d9480f';

/** The share of a picture's pixels within a few percent of `color`. */
const share = (file, color) =>
  Number(execFileSync('convert', [file, '-alpha', 'off', '-fuzz', '6%', '-fill', '#00ff01', '-opaque', color, '-fuzz', '0',
                                  '-fill', 'black', '+opaque', '#00ff01', '-fill', 'white', '-opaque', '#00ff01',
                                  '-colorspace', 'gray', '-format', '%[fx:mean]', 'info:']).toString());

const identify = (file) => {
  const [width, height, channels] = execFileSync('identify', ['-format', '%w %h %[channels]', file]).toString().split(' ');
  return { width: Number(width), height: Number(height), channels };
};

/** Closes the outcome dialog of an export. */
async function closeOutcome(app) {
  const close = await shown(app, By.xpath('//*[@aria-modal="true"]//button[normalize-space(.)="Chiudi"]'), 'the close button');
  await close.click();
  await waitFor('the outcome to close', async () => (await app.driver.findElements(By.css('[aria-modal="true"]'))).length === 0);
}

/** Exports the lesson as PNG at `scale` ("1", "2" or "zoom") into `path`; gives the page's message. */
async function exportPng(app, scale, path) {
  await app.driver.executeScript('window.__velmoraEmit("velmora-export-png", null)');
  const choice = await shown(app, By.css(`input[name="png-scale"][value="${scale}"]`), 'the scale choice');
  await choice.click();
  await (await shown(app, By.xpath('//button[normalize-space(.)="Esporta…"]'), 'the export button')).click();
  await answerFileDialog('Esporta lezione in PNG', path);
  await shown(app, By.xpath('//*[@aria-modal="true"]//p[contains(normalize-space(.), "Immagine esportata")]'), 'the saved message', 60000);
  return (await app.driver.findElement(By.css('[aria-modal="true"] p.message'))).getText();
}

describe('export', () => {
  let app;
  let out;
  let pictures;
  before(async () => {
    out = mkdtempSync(join(tmpdir(), 'velmora-export-'));
    pictures = mkdtempSync(join(tmpdir(), 'velmora-export-pictures-'));
    app = await App.start();
    await app.editorStarted();
    await shown(app, By.css('.lesson-heading'), 'the editor');
    // The starter lesson has the text and a bubble; a canvas image with a point and its line join them.
    await imageWithPoint(app, picture(pictures, 'orange.png', '320x200', ORANGE, 'png'));
    await waitSaved(app);
  });
  after(async () => {
    await app?.stop();
  });

  test('"Esporta lezione in PDF…" writes a PDF with the title, the card and the open bubble as text, and the image', async () => {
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
    // The image keeps its own pixels (not a screen-sized copy) and shows on a page.
    const images = execFileSync('pdfimages', ['-list', pdf]).toString();
    assert.match(images, /^\s*\d+\s+\d+\s+image\s+320\s+200\s/m, images);
    const pages = Number(/Pages:\s+(\d+)/.exec(execFileSync('pdfinfo', [pdf]).toString())[1]);
    const prefix = join(artifacts, 'export-lesson-pdf');
    execFileSync('pdftoppm', ['-png', '-r', '60', pdf, prefix]);
    const rendered = Array.from({ length: pages }, (_, index) => `${prefix}-${index + 1}.png`);
    assert.ok(rendered.every((file) => statSync(file).size > 0), rendered.join(', '));
    assert.ok(rendered.some((file) => share(file, ORANGE) > 0.01), 'the canvas image on a page');
    await app.screenshot('export-pdf-saved');
    await closeOutcome(app);
  });

  test('"Esporta lezione in PNG…" writes the trimmed canvas at 1× and at twice that size at 2×', async () => {
    // The canvas's own width from the first item's left edge to the last one's right edge, in
    // canvas units: what the picture at 1× spans, give or take the points that poke out.
    const span = await app.driver.executeScript(`
      const zoom = Number(document.querySelector('.canvas').dataset.zoom);
      const boxes = [...document.querySelectorAll('.canvas .card')].map((card) => card.getBoundingClientRect());
      return (Math.max(...boxes.map((box) => box.right)) - Math.min(...boxes.map((box) => box.left))) / zoom;`);
    const twice = join(out, 'Lavagna');
    const said = await exportPng(app, '2', twice);
    await app.screenshot('export-png-saved');
    await closeOutcome(app);
    const big = identify(`${twice}.png`);
    assert.ok(said.includes(`${big.width} × ${big.height}`), said);
    assert.equal(big.channels, 'srgba', 'a transparent background');
    await exportPng(app, '1', join(out, 'Lavagna piccola.png'));
    await closeOutcome(app);
    const small = identify(join(out, 'Lavagna piccola.png'));
    assert.ok(small.width >= span - 2 && small.width <= span + 50, `${small.width} for ${span}`);
    assert.ok(Math.abs(big.width - 2 * small.width) <= 4 && Math.abs(big.height - 2 * small.height) <= 4,
              `${big.width}x${big.height} against ${small.width}x${small.height}`);
    assert.deepEqual(readdirSync(out).sort(), ['Lavagna piccola.png', 'Lavagna.png', 'Lezione stampata.pdf'], 'no staging file stays behind');
    // Trimmed: the picture's edges touch what is drawn, and the corners of the rounded cards stay transparent.
    const alpha = execFileSync('convert', [`${twice}.png`, '-alpha', 'extract', '-format', '%[fx:minima] %[fx:maxima]', 'info:']).toString();
    assert.equal(alpha, '0 1');
    for (const edge of ['north', 'south', 'east', 'west']) {
      const opaque = execFileSync('convert', [`${twice}.png`, '-gravity', edge, '-crop', edge === 'north' || edge === 'south' ? '100%x1+0+0' : '1x100%+0+0',
                                              '-alpha', 'extract', '-format', '%[fx:maxima]', 'info:']).toString();
      assert.equal(opaque, '1', `something drawn on the ${edge} edge`);
    }
    assert.ok(share(`${twice}.png`, ORANGE) > 0.01, 'the canvas image in the picture');
    execFileSync('convert', [`${twice}.png`, '-background', '#808080', '-flatten', join(artifacts, 'export-lesson-png.png')]);
  });

  test('"Esporta quaderno in Markdown…" writes a new folder of Markdown files', async () => {
    await openManagement(app);
    const exportButton = await shown(app, By.css('[data-action="export-markdown"]'), 'the export button');
    await waitFor('the export button enabled', () => exportButton.isEnabled());
    await exportButton.click();
    const folder = join(out, 'Quaderno esportato');
    await answerFileDialog('Esporta quaderno in Markdown', folder);
    await shown(app, By.xpath('//*[contains(normalize-space(.), "Quaderno esportato:")]'), 'the exported message', 60000);
    await app.screenshot('export-markdown-done');

    // The canvas image is written beside the lesson; the lesson is the one Markdown file.
    const files = readdirSync(folder).filter((name) => name.endsWith('.md'));
    assert.equal(files.length, 1, readdirSync(folder).join(', '));
    const markdown = readFileSync(join(folder, files[0]), 'utf8');
    assert.match(markdown, /^# /);
    assert.match(markdown, /\[\^1\]:/, 'the bubble is a footnote');
    const html = execFileSync('cmark-gfm', ['-e', 'footnotes', join(folder, files[0])]).toString();
    for (const expected of ['Ogni idea ha un punto di partenza.', 'Un punto nel testo', 'class="footnotes"']) {
      assert.ok(html.includes(expected), `${expected} in ${html}`);
    }
    assert.deepEqual(readdirSync(out).sort(), ['Lavagna piccola.png', 'Lavagna.png', 'Lezione stampata.pdf', 'Quaderno esportato']);
  });
});
