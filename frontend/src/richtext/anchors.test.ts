import { describe, expect, it } from 'vitest';
import { restoreLessonBubbles } from '../notebook/bubbles';
import { validateDocument } from '../notebook/validate';
import type { RichNode } from '../notebook/types';
import { anchor, block, bubble, doc, lesson, p, text } from '../canvas/fixtures';
import { checkedSnapshot, htmlHasAnchors, renewPastedAnchors, snapshotAnchors } from './anchors';
import { decideLink } from './links';

function counter() {
  let n = 0;
  return () => `new-${(n += 1)}`;
}

function anchorsOf(nodes: RichNode[]): Record<string, unknown>[] {
  const found: Record<string, unknown>[] = [];
  const walk = (node: RichNode) => {
    if (node.type === 'inlineAnchor') found.push(node.attrs!);
    node.content?.forEach(walk);
  };
  nodes.forEach(walk);
  return found;
}

const here = 'archive-here';
const there = 'archive-there';

describe('copying anchors', () => {
  it('gives every copied anchor a snapshot of its bubble with the archive identity', () => {
    const bubbles = { u1: bubble('u1') };
    const copied = snapshotAnchors([p(text('x'), anchor('a1', 'u1')), p(anchor('a2', 'gone', { title: 'vecchio', content: doc(p(text('v'))) }))], bubbles, here);
    const [first, second] = anchorsOf(copied);
    expect(first!.snapshot).toEqual({ title: 'Titolo u1', content: bubbles.u1.content, archiveId: here });
    // A copy: later edits of the bubble must not reach text already on the clipboard.
    expect((first!.snapshot as { content: unknown }).content).not.toBe(bubbles.u1.content);
    // A missing bubble keeps the snapshot the anchor already had.
    expect(second!.snapshot).toEqual({ title: 'vecchio', content: doc(p(text('v'))) });
  });

  it('omits the archive identity when the notebook has none', () => {
    const [only] = anchorsOf(snapshotAnchors([p(anchor('a1', 'u1'))], { u1: bubble('u1') }, undefined));
    expect(only!.snapshot).not.toHaveProperty('archiveId');
  });
});

describe('pasting anchors', () => {
  const bubbles = { u1: bubble('u1') };
  const snap = (archiveId?: string) => ({ title: 'Copiato', content: doc(p(text('dal blocco'))), ...(archiveId ? { archiveId } : {}) });

  it.each([
    ['copied in this archive, bubble present: keeps the link', 'u1', snap(here), 'u1'],
    ['copied in another archive, bubble id taken here: new bubble', 'u1', snap(there), 'new-2'],
    ['no snapshot, bubble id taken here: new bubble', 'u1', undefined, 'new-2'],
    ['another archive, bubble id free here: keeps the id', 'u9', snap(there), 'u9'],
    ['invalid bubble id: new bubble', 'bad id!', snap(here), 'new-2'],
  ])('%s', (_name, bubbleId, snapshot, expected) => {
    const [pasted] = anchorsOf(renewPastedAnchors([p(anchor('a1', bubbleId, snapshot))], { bubbles, archiveId: here, makeId: counter() }));
    expect(pasted!.bubbleId).toBe(expected);
    expect(pasted!.id).toBe('new-1');
  });

  it('gives every pasted anchor a new id and one shared replacement per old bubble id', () => {
    const nodes = [p(anchor('a1', 'u1', snap(there)), anchor('a2', 'u1', snap(there))), p(anchor('a3', 'u1', snap(there)))];
    const pasted = anchorsOf(renewPastedAnchors(nodes, { bubbles, archiveId: here, makeId: counter() }));
    expect(pasted.map((attrs) => attrs.id)).toEqual(['new-1', 'new-3', 'new-4']);
    expect(new Set(pasted.map((attrs) => attrs.bubbleId))).toEqual(new Set(['new-2']));
  });

  it('keeps any valid bubble id when the notebook has no identity', () => {
    const [pasted] = anchorsOf(renewPastedAnchors([p(anchor('a1', 'u1', snap(there)))], { bubbles, archiveId: undefined, makeId: counter() }));
    expect(pasted!.bubbleId).toBe('u1');
  });

  it.each([
    ['a title that is not text', { title: 3, content: doc(p(text('x'))) }],
    ['content with an anchor', { title: 't', content: doc(p(anchor('x1', 'u1'))) }],
    ['content that is not a document', { title: 't', content: { type: 'paragraph' } }],
    ['an invalid origin', { title: 't', content: doc(p(text('x'))), archiveId: 'bad id' }],
    ['a link to another protocol', { title: 't', content: doc(p({ type: 'text', text: 'x', marks: [{ type: 'link', attrs: { href: 'javascript:alert(1)' } }] })) }],
  ])('drops a snapshot with %s', (_name, snapshot) => {
    expect(checkedSnapshot(snapshot)).toBeNull();
    const [pasted] = anchorsOf(renewPastedAnchors([p(anchor('a1', 'u9', snapshot))], { bubbles, archiveId: here, makeId: counter() }));
    expect(pasted).not.toHaveProperty('snapshot');
  });

  it('recovers the bubble from the snapshot after pasting into another archive, once for all copies', () => {
    const copied = snapshotAnchors([p(text('vedi'), anchor('a1', 'u1'))], { u1: bubble('u1', { title: 'Origine' }) }, there);
    const target = lesson([block('b1')], [bubble('u1', { title: 'Altro' })]);
    const makeId = counter();
    const once = renewPastedAnchors(copied, { bubbles: target.bubbles, archiveId: here, makeId });
    const twice = renewPastedAnchors([...copied, ...copied], { bubbles: target.bubbles, archiveId: here, makeId });
    const pastedLesson = { ...target, archiveId: here, blocks: [block('b1', doc(...once, ...twice))] };
    const restored = restoreLessonBubbles(pastedLesson);
    const created = Object.values(restored.bubbles).filter((item) => item.recovered);
    expect(created.map((item) => item.title)).toEqual(['Origine', 'Origine']);
    expect(restored.bubbles.u1!.title).toBe('Altro');
    const twiceIds = new Set(anchorsOf(twice).map((attrs) => attrs.bubbleId));
    expect(twiceIds.size).toBe(1);
    expect(validateDocument(JSON.stringify(restored))).toBeNull();
  });

  it('recognises pasted HTML with anchors', () => {
    expect(htmlHasAnchors('<p>a<span data-anchor-id="x" data-bubble-id="y">●</span></p>')).toBe(true);
    expect(htmlHasAnchors('<p>plain</p>')).toBe(false);
  });
});

describe('link addresses', () => {
  it.each([
    ['', { kind: 'remove' }],
    ['   ', { kind: 'remove' }],
    ['https://example.org/a', { kind: 'set', href: 'https://example.org/a' }],
    ['HTTP://EXAMPLE.ORG', { kind: 'set', href: 'HTTP://EXAMPLE.ORG' }],
    ['mailto:a@b.c', { kind: 'set', href: 'mailto:a@b.c' }],
    ['ftp://example.org', { kind: 'refused', message: 'Usa https://, http:// o mailto:' }],
    ['javascript:alert(1)', { kind: 'refused', message: 'Usa https://, http:// o mailto:' }],
    ['example.org', { kind: 'refused', message: 'Usa https://, http:// o mailto:' }],
  ])('%j', (address, decision) => {
    expect(decideLink(address)).toEqual(decision);
  });
});
