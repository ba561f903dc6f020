// A modal dialog: focus stays inside (Tab and Shift+Tab cycle through its enabled controls) and
// Escape closes it; whoever opened it decides where focus goes afterwards.
import { useEffect, useRef, type ReactNode } from 'react';
import { createPortal } from 'react-dom';

interface Props {
  label: string;
  role?: 'dialog' | 'alertdialog';
  onClose(): void;
  children: ReactNode;
  /** Selector of the control that takes focus first. */
  initial?: string;
  /** A class of its own for the card, beside the shared look. */
  className?: string;
}

const FOCUSABLE = 'button:not([disabled]), select:not([disabled]), input:not([disabled]), [tabindex="0"]';

export function Modal({ label, role = 'dialog', onClose, children, initial, className }: Props) {
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const first = (initial && ref.current?.querySelector<HTMLElement>(initial)) || ref.current?.querySelector<HTMLElement>(FOCUSABLE);
    first?.focus();
  }, [initial]);
  // Above everything the page shows, whatever stacking the sidebar sits in.
  return createPortal(
    <div className="overlay tree-modal-overlay">
      <div
        ref={ref}
        className={className ? `overlay-card tree-modal ${className}` : 'overlay-card tree-modal'}
        role={role}
        aria-modal="true"
        aria-label={label}
        onKeyDown={(event) => {
          if (event.key === 'Escape') {
            event.preventDefault();
            event.stopPropagation();
            onClose();
            return;
          }
          if (event.key !== 'Tab') return;
          const controls = [...(ref.current?.querySelectorAll<HTMLElement>(FOCUSABLE) ?? [])];
          if (controls.length === 0) return;
          const index = controls.indexOf(document.activeElement as HTMLElement);
          const next = event.shiftKey
            ? controls[(index <= 0 ? controls.length : index) - 1]
            : controls[(index + 1) % controls.length];
          event.preventDefault();
          next?.focus();
        }}
      >
        {children}
      </div>
    </div>,
    document.body,
  );
}
