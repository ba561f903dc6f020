// The smallest window (900 × 650) and a laptop's (1280 × 720) in the real window, in Italian and
// German, light and dark: the save status reads in full on one line beside buttons that never
// wrap, the canvas's toolbars and pills stay apart, and a new user's starter bubble lies whole in
// the canvas, clear of the toolbars. Everything is judged by the drawn rectangles.
import assert from 'node:assert/strict';
import { after, describe, test } from 'node:test';
import { App, waitFor } from './harness.mjs';

// Page side: the rectangles that matter and what is wrong with them.
const LAYOUT_PROBLEMS = `
  const rect = (element) => {
    const r = element.getBoundingClientRect();
    return { left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.width, height: r.height };
  };
  const drawn = (selector) => [...document.querySelectorAll(selector)]
    .filter((element) => element.getClientRects().length > 0 && getComputedStyle(element).visibility !== 'hidden')
    .map((element) => ({ name: selector, ...rect(element) }));
  const meet = (a, b) => a.left < b.right - 0.5 && b.left < a.right - 0.5 && a.top < b.bottom - 0.5 && b.top < a.bottom - 0.5;
  const within = (a, b) => a.left >= b.left - 0.5 && a.top >= b.top - 0.5 && a.right <= b.right + 0.5 && a.bottom <= b.bottom + 0.5;
  const window_ = { left: 0, top: 0, right: innerWidth, bottom: innerHeight };
  const problems = [];
  const apart = (group) => group.forEach((a, i) => group.slice(i + 1).forEach((b) => {
    if (meet(a, b)) problems.push(a.name + ' overlaps ' + b.name);
  }));

  const status = document.querySelector('.statusbar .status');
  if (!status || status.textContent.trim() === '') problems.push('no status text');
  else if (status.scrollWidth > status.clientWidth) problems.push('the status is cut: ' + status.textContent);
  const bar = ['.statusbar .status', '.statusbar .mode button', '.focus-toggle', '.statusbar .save'].flatMap(drawn);
  for (const item of bar) if (!within(item, window_)) problems.push(item.name + ' leaves the window');
  apart(bar.filter((item) => item.name !== '.statusbar .mode button').concat(drawn('.statusbar .mode')));
  // One line each: no button taller than the one-word save button.
  const save = bar.find((item) => item.name === '.statusbar .save');
  for (const item of bar) if (save && item.name !== '.statusbar .status' && item.height > save.height + 2) problems.push(item.name + ' wraps (' + item.height + ' px)');

  const canvas = rect(document.querySelector('.canvas'));
  const overlays = ['.canvas-caption > *', '.zoom-controls', '.image-tools', '.canvas-hint', '.recovery-overlay'].flatMap(drawn);
  for (const item of overlays) if (!within(item, canvas)) problems.push(item.name + ' leaves the canvas');
  apart(overlays);

  const bubble = document.querySelector('[data-bubble-card="bubble-demo"]');
  if (!bubble) problems.push('no starter bubble');
  else {
    const card = { name: 'the starter bubble', ...rect(bubble) };
    if (!within(card, canvas) || !within(card, window_)) problems.push('the starter bubble is cut ' + JSON.stringify([card, canvas]));
    for (const item of overlays) if (meet(card, item)) problems.push('the starter bubble lies under ' + item.name);
  }
  return { problems, status: status?.textContent ?? '', width: innerWidth, height: innerHeight,
    dark: matchMedia('(prefers-color-scheme: dark)').matches };`;

const CASES = [
  { language: 'it', theme: 'light', env: { LANGUAGE: 'it_IT:it' }, saved: 'Salvato in locale' },
  { language: 'de', theme: 'light', env: { LANGUAGE: 'de_DE:de' }, saved: 'Lokal gespeichert' },
  { language: 'it', theme: 'dark', env: { LANGUAGE: 'it_IT:it', GTK_THEME: 'Adwaita:dark' }, saved: 'Salvato in locale' },
  { language: 'de', theme: 'dark', env: { LANGUAGE: 'de_DE:de', GTK_THEME: 'Adwaita:dark' }, saved: 'Lokal gespeichert' },
];

for (const { language, theme, env, saved } of CASES) {
  describe(`small windows, ${language}, ${theme}`, () => {
    let app = null;
    after(async () => {
      await app?.stop();
    });

    test('at 900 × 650 and 1280 × 720 the status reads in full, nothing overlaps and the starter bubble lies whole in the canvas', async () => {
      app = await App.start({ env });
      await waitFor('the starter lesson', () => app.driver.executeScript(
        'return document.querySelector(\'[data-bubble-card="bubble-demo"]\') !== null && document.querySelector(".statusbar .status")?.textContent === arguments[0]',
        saved), 30000);
      for (const [width, height] of [[900, 650], [1280, 720]]) {
        await app.driver.manage().window().setRect({ width, height });
        let layout = null;
        // The view of the starter lesson follows the canvas once its size rests.
        await waitFor(`a clean layout at ${width} × ${height}`, async () => {
          layout = await app.driver.executeScript(LAYOUT_PROBLEMS);
          return layout.problems.length === 0 && layout.width <= width;
        }, 10000).catch((error) => {
          throw new Error(`${error.message}: ${JSON.stringify(layout)}`);
        });
        assert.equal(layout.status, saved);
        assert.equal(layout.dark, theme === 'dark');
        await app.screenshot(`app-small-window-${width}x${height}-${language}-${theme}`);
      }
    });
  });
}
