// @vitest-environment happy-dom
import { afterEach, describe, expect, it, vi } from 'vitest';
import { createElement } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { act } from 'react';
import { LessonHeaderView } from './LessonHeaderView';
import { BAD_TITLE } from '../tree/operations';
import { display } from '../i18n';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | null = null;
afterEach(() => {
  act(() => root?.unmount());
  root = null;
  document.body.replaceChildren();
});

/** Opens the rename form, enters `name` as a paste would, confirms, and reports what happened. */
async function submitName(name: string) {
  const rename = vi.fn(() => Promise.resolve());
  const host = document.createElement('div');
  document.body.append(host);
  root = createRoot(host);
  act(() => root!.render(createElement(LessonHeaderView, { title: 'Lezione', path: 'Quaderno', editing: true, rename })));
  act(() => host.querySelector<HTMLButtonElement>('button.icon-button')!.click());
  const input = host.querySelector<HTMLInputElement>('input.rename-input')!;
  act(() => {
    const setter = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(input), 'value')!.set!;
    setter.call(input, name);
    input.dispatchEvent(new Event('input', { bubbles: true }));
  });
  await act(async () => {
    host.querySelector<HTMLButtonElement>('button[type="submit"]')!.click();
  });
  return { rename, alert: host.querySelector('[role="alert"]')?.textContent ?? null };
}

describe('naming a lesson in its header', () => {
  it.each([
    ['500 letters', 'x'.repeat(500), 'x'.repeat(500)],
    ['500 emoji (1000 UTF-16 units)', '😀'.repeat(500), '😀'.repeat(500)],
    ['500 letters inside blanks', `  ${'é'.repeat(500)}  `, 'é'.repeat(500)],
  ])('accepts %s whole', async (_name, name, expected) => {
    const { rename, alert } = await submitName(name);
    expect(rename).toHaveBeenCalledWith(expected);
    expect(alert).toBeNull();
  });

  it.each([
    ['501 letters', 'x'.repeat(501)],
    ['501 emoji', '😀'.repeat(501)],
  ])('refuses %s in words instead of cutting it', async (_name, name) => {
    const { rename, alert } = await submitName(name);
    expect(rename).not.toHaveBeenCalled();
    expect(alert).toBe(display(BAD_TITLE));
  });
});
