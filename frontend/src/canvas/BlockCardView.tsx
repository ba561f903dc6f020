// A text block card: header with its drag handle, the rich-text editor, the footer with the
// anchor count, and (when editing) the width, minimum-height and corner handles.
import { memo, useRef, type KeyboardEvent, type PointerEvent } from 'react';
import type { Block } from '../notebook/types';
import { translate as t } from '../i18n/i18n';
import { useLanguage } from '../ui/hooks';
import { RichTextView } from '../richtext/RichTextView';
import type { CardActions, LiveCard } from './actions';
import { inlineAnchorCount } from './anchoring';
import type { Axes } from './tools';
import { BLOCK_HEIGHT, BLOCK_WIDTH } from './limits';
import { CardMenuButton, isEditableText } from './CardMenuButton';

interface Props {
  block: Block;
  selected: boolean;
  editing: boolean;
  live: LiveCard | null;
  actions: CardActions;
}

export const BlockCardView = memo(function BlockCardView({ block, selected, editing, live, actions }: Props) {
  useLanguage();
  const card = useRef<HTMLElement>(null);
  const ref = { kind: 'block' as const, id: block.id };
  const x = live?.x ?? block.position.x;
  const y = live?.y ?? block.position.y;
  const width = live?.width ?? block.width;
  const height = live ? live.height : block.height;
  const drawn = () => ({ width, height: card.current?.offsetHeight ?? height ?? BLOCK_HEIGHT.min });
  const anchors = inlineAnchorCount(block.content);
  const name = block.title;

  const handle = (axes: Axes, className: string, label: string, hint: string, value: number, range: { min: number; max: number }, valueText?: string) => (
    <div
      className={`resize-handle ${className}`}
      role="separator"
      tabIndex={0}
      aria-label={label}
      title={hint}
      aria-orientation={axes === 'height' ? 'horizontal' : 'vertical'}
      aria-valuenow={Math.round(value)}
      aria-valuemin={range.min}
      aria-valuemax={range.max}
      aria-valuetext={valueText}
      onPointerDown={(event: PointerEvent<HTMLElement>) => actions.startResize(event, ref, axes, drawn())}
      onKeyDown={(event: KeyboardEvent<HTMLElement>) => {
        const key = event.key.toLowerCase();
        if ((event.ctrlKey || event.metaKey) && (key === 'z' || key === 'y')) {
          event.preventDefault();
          event.stopPropagation();
          return;
        }
        if (actions.keyResize(ref, axes, event.key, event.shiftKey, drawn())) {
          event.preventDefault();
          event.stopPropagation();
        }
      }}
    />
  );

  return (
    <section
      ref={card}
      role="group"
      className={`card block-card${selected ? ' selected' : ''}${live ? ' dragging' : ''}`}
      data-card-id={block.id}
      aria-label={name}
      style={{ transform: `translate(${x}px, ${y}px)`, width, minHeight: height }}
      onPointerDownCapture={() => actions.select(ref)}
      onContextMenu={(event) => {
        // Text being edited keeps its cut, copy and paste.
        if (event.defaultPrevented || isEditableText(event.target)) return;
        event.preventDefault();
        actions.cardMenu({ x: event.clientX, y: event.clientY }, ref);
      }}
    >
      <header className="card-header" onPointerDown={(event) => actions.startMove(event, ref)}>
        <span className="drag-handle" role="img" aria-label={t('Sposta blocco')} title={t('Sposta blocco')}>
          ⠿
        </span>
        <span className="card-title">{name}</span>
        <span className="card-kind">{t('TESTO')}</span>
        <CardMenuButton label={t('Azioni blocco {{v0}}', { v0: name })} open={(at) => actions.cardMenu(at, ref)} />
      </header>
      <RichTextView
        kind="block"
        content={block.content}
        label={t('Testo della lezione')}
        editable={editing}
        onChange={(content) => actions.setBlockContent(block.id, content)}
        admit={(content) => actions.contentRefusal('block', block.id, content)}
        anchors={actions.anchors}
        clipboard={actions.clipboard}
        onInsertAnchor={actions.addAnchorBubble}
      />
      <footer className="card-footer">
        <span className="anchor-dot" aria-hidden="true">
          ●
        </span>
        <span>{t('inlineAnchors', { count: anchors })}</span>
        <span className="card-hint">{t('Trascina barra e bordi · testo sempre visibile')}</span>
      </footer>
      {editing && (
        <>
          {handle(
            'width',
            'handle-width',
            t('Larghezza blocco {{v0}}', { v0: name }),
            t('Trascina per cambiare larghezza; usa anche le frecce destra e sinistra'),
            width,
            BLOCK_WIDTH,
          )}
          {handle(
            'height',
            'handle-height',
            t('Altezza minima blocco {{v0}}', { v0: name }),
            t('Altezza minima: il blocco cresce per mostrare tutto il testo. Usa anche le frecce su e giù'),
            height ?? BLOCK_HEIGHT.min,
            BLOCK_HEIGHT,
            t('{{v0}} pixel minimi; il blocco cresce con il testo', { v0: Math.round(height ?? BLOCK_HEIGHT.min) }),
          )}
          {handle(
            'both',
            'handle-corner',
            t('Ridimensiona blocco {{v0}}', { v0: name }),
            t('Trascina l’angolo o usa le frecce per larghezza e altezza minima'),
            width,
            BLOCK_WIDTH,
          )}
        </>
      )}
    </section>
  );
});
