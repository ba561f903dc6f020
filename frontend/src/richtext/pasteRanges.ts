// Where a slow paste lands: the selection at the moment of pasting is recorded under a paste id
// and mapped through every later edit, so that an image imported seconds later replaces exactly
// what the user had selected, even after typing elsewhere. A range whose surroundings were
// deleted (or the whole text replaced) is lost, and the paste is then refused rather than
// dropped somewhere else.
import { Extension } from '@tiptap/core';
import { Plugin, PluginKey, type EditorState, type Transaction } from '@tiptap/pm/state';
import { Fragment, Slice, type Node as ProseMirrorNode } from '@tiptap/pm/model';
import { closeHistory } from '@tiptap/pm/history';

export interface PasteRange {
  from: number;
  to: number;
  lost: boolean;
}

type Ranges = ReadonlyMap<string, PasteRange>;

type Meta = { record: string; from: number; to: number } | { forget: string };

export const pasteRangesKey = new PluginKey<Ranges>('pasteRanges');

function mapRange(range: PasteRange, tr: Transaction): PasteRange {
  if (range.lost) return range;
  const from = tr.mapping.mapResult(range.from, 1);
  const to = tr.mapping.mapResult(range.to, -1);
  if (from.deletedAcross || to.deletedAcross) return { from: from.pos, to: to.pos, lost: true };
  return { from: from.pos, to: Math.max(from.pos, to.pos), lost: false };
}

export function pasteRangesPlugin(): Plugin<Ranges> {
  return new Plugin<Ranges>({
    key: pasteRangesKey,
    state: {
      init: () => new Map(),
      apply: (tr, ranges) => {
        const meta = tr.getMeta(pasteRangesKey) as Meta | undefined;
        let next: Map<string, PasteRange> | null = null;
        if (tr.docChanged && ranges.size > 0) {
          next = new Map();
          for (const [id, range] of ranges) next.set(id, mapRange(range, tr));
        }
        if (meta) {
          next ??= new Map(ranges);
          if ('record' in meta) next.set(meta.record, { from: meta.from, to: meta.to, lost: false });
          else next.delete(meta.forget);
        }
        return next ?? ranges;
      },
    },
  });
}

export const PasteRanges = Extension.create({
  name: 'pasteRanges',
  addProseMirrorPlugins() {
    return [pasteRangesPlugin()];
  },
});

interface View {
  readonly state: EditorState;
  dispatch(tr: Transaction): void;
}

/** Records the current selection under `id`. */
export function recordPaste(view: View, id: string): void {
  const { from, to } = view.state.selection;
  view.dispatch(view.state.tr.setMeta(pasteRangesKey, { record: id, from, to }).setMeta('addToHistory', false));
}

export function forgetPaste(view: View, id: string): void {
  if (!pasteRange(view.state, id)) return;
  view.dispatch(view.state.tr.setMeta(pasteRangesKey, { forget: id }).setMeta('addToHistory', false));
}

export function pasteRange(state: EditorState, id: string): PasteRange | undefined {
  return pasteRangesKey.getState(state)?.get(id);
}

export type Replaced = 'done' | 'lost' | 'refused';

/** Replaces the recorded range with `content`, as one undo step of its own, and forgets the range. */
export function replacePaste(view: View, id: string, content: Slice | readonly ProseMirrorNode[]): Replaced {
  const range = pasteRange(view.state, id);
  if (!range || range.lost) return 'lost';
  const slice = content instanceof Slice ? content : new Slice(Fragment.fromArray([...content]), 0, 0);
  let tr: Transaction;
  try {
    tr = view.state.tr.replace(range.from, range.to, slice);
  } catch {
    return 'refused';
  }
  if (!tr.docChanged) return 'refused';
  view.dispatch(closeHistory(view.state.tr));
  // The user sees what arrived, even when the text scrolled on since the paste.
  view.dispatch(tr.setMeta(pasteRangesKey, { forget: id }).scrollIntoView());
  view.dispatch(closeHistory(view.state.tr));
  return 'done';
}
