// @vitest-environment happy-dom
import { afterEach, describe, expect, it } from 'vitest';
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { display } from '../i18n';
import { RichTextView } from './RichTextView';
import { CHARACTERS_DROPPED } from './pasteText';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | null = null;
afterEach(() => {
  act(() => root?.unmount());
  root = null;
  document.body.replaceChildren();
});

/** A block editor after pasting `data`: what it holds and the message it shows. */
async function paste(data: Record<string, string>) {
  const host = document.createElement('div');
  document.body.append(host);
  root = createRoot(host);
  await act(async () => {
    root!.render(
      <RichTextView
        kind="block"
        content={{ type: 'doc', content: [{ type: 'paragraph' }] }}
        label="Testo"
        editable
        onChange={() => {}}
      />,
    );
  });
  const surface = host.querySelector<HTMLElement>('.ProseMirror')!;
  expect(surface).not.toBeNull();
  await act(async () => {
    const event = new Event('paste', { bubbles: true, cancelable: true });
    Object.defineProperty(event, 'clipboardData', {
      value: { types: Object.keys(data), files: [], items: [], getData: (type: string) => data[type] ?? '' },
    });
    surface.dispatchEvent(event);
  });
  const message = host.querySelector('.paste-message[role="alert"] span')?.textContent ?? null;
  return { text: surface.textContent, message };
}

describe('pasting text the archive cannot store', () => {
  it.each([
    ['a NUL in plain text', { 'text/plain': 'ab\u0000cd' }, 'abcd', 1],
    ['lone surrogate halves in plain text', { 'text/plain': 'x\uD83Dy\uDE00z' }, 'xyz', 2],
    ['a lone half in HTML', { 'text/html': '<p>uno\uD800due</p>' }, 'unodue', 1],
  ])('keeps the rest of %s and says how much was dropped', async (_name, data, text, dropped) => {
    const result = await paste(data);
    expect(result.text).toBe(text);
    expect(result.message).toBe(display(CHARACTERS_DROPPED.replace('{{v0}}', String(dropped))));
  });

  it('says nothing for text that was whole', async () => {
    const result = await paste({ 'text/plain': 'ciao 😀' });
    expect(result.text).toBe('ciao 😀');
    expect(result.message).toBeNull();
  });
});
