// The "⋯" button in a card's header: the card's menu for the keyboard and for those who do not
// right-click. A press on it never starts a drag of the card.
import type { MouseEvent } from 'react';

/** Whether a right-click landed in text being edited (a field or editable rich text). */
export function isEditableText(target: EventTarget | null): boolean {
  if (!(target instanceof Element)) return false;
  return target.closest('input, textarea, select, [contenteditable="true"]') !== null;
}

export function CardMenuButton({ label, open }: { label: string; open(at: { x: number; y: number }): void }) {
  return (
    <button
      type="button"
      className="card-menu-button"
      aria-label={label}
      title={label}
      aria-haspopup="menu"
      onPointerDown={(event) => event.stopPropagation()}
      onClick={(event: MouseEvent<HTMLButtonElement>) => {
        const rect = event.currentTarget.getBoundingClientRect();
        open({ x: Math.round(rect.left), y: Math.round(rect.bottom + 4) });
      }}
    >
      ⋯
    </button>
  );
}
