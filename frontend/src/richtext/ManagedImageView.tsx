// The live view of a managed image inside a bubble's editor: the shared image view and, while
// editing, the width slider. Each node view owns a small React root inside the editor's DOM.
import { createRoot, type Root } from 'react-dom/client';
import type { NodeViewRenderer } from '@tiptap/core';
import type { Node as ProseMirrorNode } from '@tiptap/pm/model';
import { translate as t } from '../i18n/i18n';
import { useLanguage } from '../ui/hooks';
import { ImageView } from '../media/ImageView';
import { ASSET_ATTRIBUTE, MANAGED_WIDTH_SLIDER } from './bubblePaste';

export const BUBBLE_IMAGE_ALT = 'Immagine nella bollicina';
export const SIZE_LABEL = 'Dimensione';
export const SIZE_NAME = 'Larghezza immagine nella bollicina';

interface BodyProps {
  hash: string;
  alt: string;
  width: number;
  editable: boolean;
  onWidth(width: number): void;
}

function ManagedImageBody({ hash, alt, width, editable, onWidth }: BodyProps) {
  useLanguage();
  return (
    <>
      <ImageView hash={hash} alt={alt !== '' ? alt : t(BUBBLE_IMAGE_ALT)} className="managed-image-view" />
      {editable && (
        <label className="managed-image-controls">
          <span>{t(SIZE_LABEL)}</span>
          <input
            type="range"
            aria-label={t(SIZE_NAME)}
            min={MANAGED_WIDTH_SLIDER.min}
            max={MANAGED_WIDTH_SLIDER.max}
            step={MANAGED_WIDTH_SLIDER.step}
            value={Math.min(MANAGED_WIDTH_SLIDER.max, Math.max(MANAGED_WIDTH_SLIDER.min, width))}
            onChange={(event) => onWidth(Number(event.target.value))}
          />
        </label>
      )}
    </>
  );
}

export const managedImageNodeView: NodeViewRenderer = ({ node, view, getPos }) => {
  // The editor's own `view` is not assigned yet while its first node views are built: use the one given.
  let current: ProseMirrorNode = node;
  const dom = document.createElement('figure');
  dom.className = 'managed-image';
  dom.contentEditable = 'false';
  const root: Root = createRoot(dom);

  const setWidth = (width: number) => {
    const pos = getPos();
    if (typeof pos !== 'number' || !view.editable || view.isDestroyed) return;
    if (Number(current.attrs.width) === width) return;
    view.dispatch(view.state.tr.setNodeMarkup(pos, undefined, { ...current.attrs, width }));
  };
  const render = () => {
    const width = Number(current.attrs.width);
    dom.setAttribute(ASSET_ATTRIBUTE, String(current.attrs.assetId ?? ''));
    dom.style.width = `${width}px`;
    root.render(
      <ManagedImageBody
        hash={String(current.attrs.assetId ?? '')}
        alt={String(current.attrs.alt ?? '')}
        width={width}
        editable={view.editable}
        onWidth={setWidth}
      />,
    );
  };
  // Editing is switched on the editor, not through the document: follow the editable flag of its DOM.
  const editable = new MutationObserver(render);
  editable.observe(view.dom, { attributes: true, attributeFilter: ['contenteditable'] });
  render();

  return {
    dom,
    update(next) {
      if (next.type !== current.type) return false;
      current = next;
      render();
      return true;
    },
    // The slider's presses and keys are its own, not the text's.
    stopEvent: (event) => event.target instanceof Element && event.target.closest('.managed-image-controls') !== null,
    ignoreMutation: () => true,
    destroy() {
      editable.disconnect();
      // Unmounting while React may be rendering (the editor is destroyed from an effect) is deferred.
      setTimeout(() => root.unmount(), 0);
    },
  };
};
