// What the whole-app tests share about the canvas: test pictures made with ImageMagick, the image
// cards as the page shows them, free spots of the background and of a card, Ctrl+V until the
// window reads the clipboard, and an image point tied to a new bubble, drawn with its line.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { waitFor, xdotool } from './harness.mjs';
import { click, css, shown, xpath } from './page.mjs';

/** A `format` picture of `geometry` in `color` with a white mark in a corner, written into `dir`. */
export function picture(dir, name, geometry, color, format) {
  const file = join(dir, name);
  execFileSync('convert', ['-size', geometry, `xc:${color}`, '-fill', 'white', '-draw', 'rectangle 4,4 20,12', `${format}:${file}`]);
  return file;
}

export const cards = (app) =>
  app.driver.executeScript(`
    return [...document.querySelectorAll('[data-image-card]')].map((card) => {
      const match = /translate\\(([-\\d.]+)px, ([-\\d.]+)px\\)/.exec(card.style.transform) ?? [];
      return {
        id: card.dataset.imageCard,
        x: Number(match[1]),
        y: Number(match[2]),
        width: parseFloat(card.style.width),
        layer: Number(card.style.zIndex) - 1,
        format: card.querySelector('.image-format')?.textContent ?? '',
        ready: card.querySelector('[data-image-state="ready"] img') !== null,
        asset: card.querySelector('[data-asset-id]')?.dataset.assetId ?? '',
        anchors: [...card.querySelectorAll('.image-anchor')].map((a) => ({ text: a.textContent, bubbleId: a.dataset.bubbleId })),
      };
    });`);

/** A point of the canvas's empty background (no card, overlay or control under it), in viewport pixels. */
export const emptyCanvasPoint = (app) =>
  app.driver.executeScript(`
    const canvas = document.querySelector('.canvas');
    const box = canvas.getBoundingClientRect();
    for (let y = box.bottom - 120; y > box.top + 80; y -= 20) {
      for (let x = box.left + 30; x < box.right - 30; x += 20) {
        const hit = document.elementFromPoint(x, y);
        if (hit && canvas.contains(hit) && !hit.closest('.card, .canvas-overlay, button, svg, .lines')) return { x: Math.round(x), y: Math.round(y) };
      }
    }
    return null;`);

/** Clicks the canvas background, which hands the focus to the canvas's clipboard sink. */
export async function focusCanvas(app) {
  const point = await emptyCanvasPoint(app);
  assert.ok(point, 'an empty stretch of canvas');
  await app.driver.actions().move({ x: point.x, y: point.y, origin: 'viewport' }).click().perform();
  await waitFor('the clipboard sink to take the focus', () =>
    app.driver.executeScript('return document.activeElement?.hasAttribute("data-clipboard-sink") === true'), 5000);
  await app.focusWindow();
}

/** A point of a card's part `selector` that no other card covers, in viewport pixels. */
export const visiblePoint = (app, id, selector) =>
  app.driver.executeScript(`
    const [id, selector] = arguments;
    const part = document.querySelector('[data-image-card="' + id + '"] ' + selector);
    const box = part.getBoundingClientRect();
    for (let y = box.top + box.height / 2; y < box.bottom; y += 4) {
      for (let x = box.left + 4; x < box.right - 4; x += 6) {
        const hit = document.elementFromPoint(x, y);
        if (hit && hit.closest('[data-image-card]')?.dataset.imageCard === id && !hit.closest('button')) return { x: Math.round(x), y: Math.round(y) };
      }
    }
    return null;`, id, selector);

/** Presses a card's header where it shows (which selects the card). */
export async function selectCard(app, id) {
  const point = await waitFor(`a free spot of the header of ${id}`, () => visiblePoint(app, id, '.image-header'));
  await app.driver.actions().move({ x: point.x, y: point.y, origin: 'viewport' }).click().perform();
  await waitFor(`${id} selected`, () =>
    app.driver.executeScript('return document.querySelector(\'[data-image-card="\' + arguments[0] + \'"]\').classList.contains("selected")', id), 5000);
}

const commandCount = (app, name) => app.trace().filter((entry) => entry.command === name).length;

/**
 * Presses Ctrl+V until the window reads the clipboard: the page ignores the shortcut while an
 * operation runs (an automatic backup check may have just started), as it should.
 */
export async function ctrlV(app) {
  const before = commandCount(app, 'read_clipboard_asset');
  for (let attempt = 0; attempt < 4; attempt += 1) {
    await xdotool('key', '--clearmodifiers', 'ctrl+v');
    try {
      await waitFor('the clipboard read', () => commandCount(app, 'read_clipboard_asset') > before, 4000);
      return;
    } catch {
      // Pressed while busy: try again.
    }
  }
  throw new Error('Ctrl+V never read the clipboard');
}

/**
 * Chooses `file` in the page's file chooser (answered by the driver under automation), ties a
 * point of the new image to a new bubble, and waits for the bubble and its line. Gives the ids.
 */
export async function imageWithPoint(app, file) {
  const before = new Set((await cards(app)).map((card) => card.id));
  const chooser = await app.driver.findElement(css('input[type="file"]'));
  await chooser.sendKeys(file);
  const image = await waitFor('the new ready card', async () =>
    (await cards(app)).find((card) => !before.has(card.id) && card.ready), 30000);
  await selectCard(app, image.id);
  await click(app, xpath(`//*[@data-image-tools="${image.id}"]//button[normalize-space(.)="+ Punto"]`), 'the point button');
  const surface = await shown(app, css(`[data-image-card="${image.id}"] .image-surface`), 'the image surface');
  await surface.click();
  const [point] = await waitFor('the numbered point', async () => {
    const anchors = (await cards(app)).find((card) => card.id === image.id)?.anchors ?? [];
    return anchors.length === 1 && anchors;
  });
  assert.equal(point.text, '1');
  await shown(app, css(`[data-bubble-card="${point.bubbleId}"]`), 'the new bubble');
  await waitFor('the line of the point', () =>
    app.driver.executeScript('return document.querySelector(\'.lines g[data-bubble-id="\' + arguments[0] + \'"] path\') !== null', point.bubbleId), 10000);
  return { imageId: image.id, asset: image.asset, bubbleId: point.bubbleId };
}
