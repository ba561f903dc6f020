// The canvas's clipboard sink: a hidden editable element holding one zero-width space. The system's
// copy, paste, undo and redo commands go to the focused editable element, so the canvas moves its
// focus here (`focusSink`) whenever it is focused itself; the sink hands those commands back.
//
//   <ClipboardSinkView sinkRef={ref} onCopy={(data) => handled} onPaste={(data) => handled}
//                      onUndo={() => ...} onRedo={() => ...} />
//   canvas onFocus: if (event.target === event.currentTarget) focusSink(ref.current)
import { useEffect, useRef, type RefObject } from 'react';
import { translate as t } from '../i18n/i18n';
import { useLanguage } from '../ui/hooks';

export const SINK_LABEL = 'Clipboard del canvas';
const ZERO_WIDTH_SPACE = '\u200b';

interface Props {
  sinkRef: RefObject<HTMLDivElement | null>;
  /** A copy reached the canvas; true when it wrote the clipboard (the browser's own copy is then stopped). */
  onCopy(data: DataTransfer | null): boolean;
  /** A paste reached the canvas; true when the canvas took it. */
  onPaste(data: DataTransfer | null): boolean;
  onUndo(): void;
  onRedo(): void;
}

/** Moves the focus into the sink and selects its content, so that copy has something to act on. */
export function focusSink(sink: HTMLElement | null): void {
  if (!sink) return;
  sink.focus({ preventScroll: true });
  if (sink.textContent !== ZERO_WIDTH_SPACE) sink.textContent = ZERO_WIDTH_SPACE;
  sink.ownerDocument.getSelection()?.selectAllChildren(sink);
}

export function ClipboardSinkView({ sinkRef, onCopy, onPaste, onUndo, onRedo }: Props) {
  useLanguage();
  const handlers = useRef({ onCopy, onPaste, onUndo, onRedo });
  handlers.current = { onCopy, onPaste, onUndo, onRedo };

  useEffect(() => {
    const sink = sinkRef.current;
    if (!sink) return undefined;
    const copy = (event: ClipboardEvent) => {
      if (handlers.current.onCopy(event.clipboardData)) event.preventDefault();
    };
    const cut = (event: ClipboardEvent) => event.preventDefault();
    const paste = (event: ClipboardEvent) => {
      // Nothing may ever be inserted into the sink, whatever the canvas decides.
      event.preventDefault();
      handlers.current.onPaste(event.clipboardData);
    };
    const beforeInput = (event: InputEvent) => {
      event.preventDefault();
      if (event.inputType === 'historyUndo') handlers.current.onUndo();
      else if (event.inputType === 'historyRedo') handlers.current.onRedo();
    };
    const keyDown = (event: KeyboardEvent) => {
      const mod = event.ctrlKey || event.metaKey;
      if (!mod || event.altKey) return;
      const key = event.key.toLowerCase();
      if (key === 'z') {
        event.preventDefault();
        if (event.shiftKey) handlers.current.onRedo();
        else handlers.current.onUndo();
      } else if (key === 'y') {
        event.preventDefault();
        handlers.current.onRedo();
      }
    };
    sink.addEventListener('copy', copy);
    sink.addEventListener('cut', cut);
    sink.addEventListener('paste', paste);
    sink.addEventListener('beforeinput', beforeInput);
    sink.addEventListener('keydown', keyDown);
    return () => {
      sink.removeEventListener('copy', copy);
      sink.removeEventListener('cut', cut);
      sink.removeEventListener('paste', paste);
      sink.removeEventListener('beforeinput', beforeInput);
      sink.removeEventListener('keydown', keyDown);
    };
  }, [sinkRef]);

  return (
    <div
      ref={sinkRef}
      className="clipboard-sink"
      contentEditable
      suppressContentEditableWarning
      role="textbox"
      aria-label={t(SINK_LABEL)}
      tabIndex={-1}
      spellCheck={false}
      data-clipboard-sink=""
    >
      {ZERO_WIDTH_SPACE}
    </div>
  );
}
