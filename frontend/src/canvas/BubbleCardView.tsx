// An open bubble's card: header with drag handle, anchor state and close button, the title
// field, the rich-text editor, and (when editing) the resize handle.
import { memo, type KeyboardEvent } from 'react';
import type { Bubble } from '../notebook/types';
import { translate as t } from '../i18n/i18n';
import { useLanguage } from '../ui/hooks';
import { RichTextView } from '../richtext/RichTextView';
import { isEditableText } from './CardMenuButton';
import type { CardActions, LiveCard } from './actions';
import { BUBBLE_WIDTH } from './limits';

interface Props {
  bubble: Bubble;
  anchored: boolean;
  selected: boolean;
  editing: boolean;
  imageJobs: boolean;
  live: LiveCard | null;
  actions: CardActions;
}

export const BubbleCardView = memo(function BubbleCardView({ bubble, anchored, selected, editing, imageJobs, live, actions }: Props) {
  useLanguage();
  const ref = { kind: 'bubble' as const, id: bubble.id };
  const x = live?.x ?? bubble.position.x;
  const y = live?.y ?? bubble.position.y;
  const width = live?.width ?? bubble.width;
  const height = live?.height ?? bubble.height;
  const title = bubble.title;

  return (
    <section
      role="group"
      className={`card bubble-card${selected ? ' selected' : ''}${live ? ' dragging' : ''}${bubble.recovered ? ' recovered' : ''}`}
      data-bubble-card={bubble.id}
      aria-label={title}
      style={{ transform: `translate(${x}px, ${y}px)`, width, height }}
      onPointerDownCapture={() => actions.select(ref)}
      onContextMenu={(event) => {
        if (event.defaultPrevented || isEditableText(event.target)) return;
        event.preventDefault();
        actions.cardMenu({ x: event.clientX, y: event.clientY }, ref);
      }}
    >
      <header className="card-header" onPointerDown={(event) => actions.startMove(event, ref)}>
        <span
          className="drag-handle"
          role="img"
          aria-label={t('Sposta bollicina {{v0}}', { v0: title })}
          title={t('Sposta bollicina {{v0}}', { v0: title })}
        >
          ⠿
        </span>
        <span className={`card-kind${anchored ? '' : ' unanchored'}`}>{t(anchored ? 'APPROFONDIMENTO' : 'SENZA ANCORAGGIO')}</span>
        <button
          type="button"
          className="close-bubble"
          aria-label={t('Chiudi {{v0}}', { v0: title })}
          title={t('Chiudi {{v0}}', { v0: title })}
          disabled={imageJobs}
          onPointerDown={(event) => event.stopPropagation()}
          onClick={() => actions.closeBubble(bubble.id)}
        >
          ×
        </button>
      </header>
      <input
        className="bubble-title"
        aria-label={t('Titolo {{v0}}', { v0: title })}
        value={title}
        readOnly={!editing}
        spellCheck={false}
        maxLength={500}
        onPointerDown={(event) => event.stopPropagation()}
        onChange={(event) => actions.setBubbleTitle(bubble.id, event.target.value)}
      />
      <div className="bubble-body">
        <RichTextView
          kind="bubble"
          content={bubble.content}
          label={t('Contenuto {{v0}}', { v0: title })}
          editable={editing}
          onChange={(content) => actions.setBubbleContent(bubble.id, content)}
          admit={(content) => actions.contentRefusal('bubble', bubble.id, content)}
        />
      </div>
      {editing && (
        <div
          className="resize-handle handle-corner"
          role="separator"
          tabIndex={0}
          aria-label={t('Ridimensiona {{v0}}', { v0: title })}
          aria-valuenow={Math.round(width)}
          aria-valuemin={BUBBLE_WIDTH.min}
          aria-valuemax={BUBBLE_WIDTH.max}
          onPointerDown={(event) => actions.startResize(event, ref, 'both', { width, height })}
          onKeyDown={(event: KeyboardEvent<HTMLElement>) => {
            if (actions.keyResize(ref, 'both', event.key, event.shiftKey, { width, height })) {
              event.preventDefault();
              event.stopPropagation();
            }
          }}
        />
      )}
    </section>
  );
});
