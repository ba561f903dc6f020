// @vitest-environment happy-dom
import { describe, expect, it } from 'vitest';
import { Editor } from '@tiptap/core';
import { editorExtensions } from './extensions';

function pasted(html: string) {
  const editor = new Editor({ element: document.createElement('div'), extensions: editorExtensions('block') });
  editor.view.pasteHTML(html);
  const links: (string | null)[] = [];
  editor.state.doc.descendants((node) => {
    for (const mark of node.marks) if (mark.type.name === 'link') links.push(mark.attrs.href as string);
  });
  const text = editor.state.doc.textContent;
  editor.destroy();
  return { text, links };
}

describe('links in pasted text', () => {
  it.each([
    ['a web address', '<p><a href="https://example.org/a">sito</a></p>', ['https://example.org/a']],
    ['a mail address', '<p>scrivi a <a href="mailto:ada@example.org">Ada</a></p>', ['mailto:ada@example.org']],
    ['a mail address in capitals', '<p><a href="MAILTO:ada@example.org">Ada</a></p>', ['MAILTO:ada@example.org']],
    ['a bare https://', '<p><a href="https://">vuoto</a></p>', []],
    ['a bare mailto:', '<p><a href="mailto:">vuoto</a></p>', []],
    ['a script address', '<p><a href="javascript:alert(1)">x</a></p>', []],
  ])('%s', (_name, html, links) => {
    const result = pasted(html);
    expect(result.links).toEqual(links);
    expect(result.text).not.toBe('');
  });
});
