// The PNG export on screen: the scale question, the layout of the lesson while a job runs, and
// the outcome. The layout is built and measured off screen like the paper copy; only once the
// file is chosen does it move below the window's content, where the page's painter reaches it
// while the user sees nothing of it, with the page's background made transparent meanwhile.
import './print.css';
import { useEffect, useState } from 'react';
import type { CommandHost } from '../repository/repository';
import { translate as t } from '../i18n/i18n';
import { display } from '../i18n';
import { Modal } from '../ui/sidebar/Modal';
import { buildWorld, drawLines, element, loadImages, measure } from './canvasLayout';
import { PNG_EMPTY, PNG_TOO_LARGE, fitsPng, planPng, type LessonPng, type PngScale } from './lessonPng';
import { useStore } from '../ui/hooks';

export const PNG_ROOT_ID = 'velmora-png';
/** On the document element while the layout is being painted. */
export const PNG_PAINTING_CLASS = 'png-painting';

function usePng(exporter: LessonPng) {
  return useStore(exporter);
}

const nextFrame = () => new Promise<void>((done) => requestAnimationFrame(() => done()));

/** Builds, measures and finally places the layout of the current job. */
export function PngExportView({ exporter, host }: { exporter: LessonPng; host: CommandHost }) {
  const state = usePng(exporter);
  const job = state.job;
  const [root, setRoot] = useState<HTMLElement | null>(null);
  const jobId = job?.id ?? null;
  useEffect(() => {
    if (job === null) return undefined;
    const container = element('div', 'print-root png-root');
    container.id = PNG_ROOT_ID;
    document.body.appendChild(container);
    const urls: string[] = [];
    let gone = false;
    void (async () => {
      const world = buildWorld(job.lesson);
      container.appendChild(world);
      await loadImages(world, host, urls);
      if (gone) return;
      const { boxes, lines } = measure(world, job.lesson);
      drawLines(world, lines);
      const plan = planPng(boxes, job.scale, window.devicePixelRatio);
      if (plan === null) throw new Error(PNG_EMPTY);
      if (!fitsPng(plan)) throw new Error(PNG_TOO_LARGE);
      world.style.transform = `scale(${plan.cssScale}) translate(${-plan.left}px, ${-plan.top}px)`;
      container.style.width = `${plan.cssWidth}px`;
      container.style.height = `${plan.cssHeight}px`;
      setRoot(container);
      await exporter.measured(job.id);
    })().catch((error: unknown) => exporter.failed(job.id, error));
    return () => {
      gone = true;
      container.remove();
      setRoot(null);
      document.documentElement.classList.remove(PNG_PAINTING_CLASS);
      for (const url of urls) URL.revokeObjectURL(url);
    };
    // One layout per job; placing it later must not build it again.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [jobId, host, exporter]);

  const placed = job?.placed === true;
  useEffect(() => {
    if (!placed || root === null || job === null) return;
    document.documentElement.classList.add(PNG_PAINTING_CLASS);
    root.classList.add('png-placed');
    void (async () => {
      // The painter takes what the page last laid out and drew.
      await nextFrame();
      await nextFrame();
      await Promise.all([...root.querySelectorAll('img')].map((picture) => picture.decode().catch(() => undefined)));
      const box = root.getBoundingClientRect();
      const x = Math.max(0, Math.floor(box.left + window.scrollX));
      const y = Math.max(0, Math.floor(box.top + window.scrollY));
      await exporter.placed(job.id, { x, y, width: Math.ceil(box.width), height: Math.ceil(box.height) });
    })().catch((error: unknown) => exporter.failed(job.id, error));
  }, [placed, root, job, exporter]);
  return null;
}

const CHOICES: { value: PngScale; label: string }[] = [
  { value: '1', label: '1× (dimensione reale)' },
  { value: '2', label: '2× (alta risoluzione)' },
  { value: 'zoom', label: 'Zoom attuale ({{v0}}%)' },
];

/** The scale question, and where the picture went or why it failed. */
export function PngExportDialog({ exporter }: { exporter: LessonPng }) {
  const state = usePng(exporter);
  const [choice, setChoice] = useState<PngScale>('2');
  const title = t('Esporta lezione in PNG');
  if (state.asking !== null) {
    const zoom = String(Math.round(state.asking.zoom * 100));
    return (
      <Modal label={title} onClose={() => exporter.dismiss()} initial="[data-choice=export]">
        <h3>{title}</h3>
        <fieldset className="png-scale">
          <legend>{t('Scala')}</legend>
          {CHOICES.map((option) => (
            <label key={option.value}>
              <input
                type="radio"
                name="png-scale"
                value={option.value}
                checked={choice === option.value}
                onChange={() => setChoice(option.value)}
              />
              {t(option.label, { v0: zoom })}
            </label>
          ))}
        </fieldset>
        <div className="action-row">
          <button type="button" className="secondary" onClick={() => exporter.dismiss()}>
            {t('Annulla')}
          </button>
          <button type="button" data-choice="export" onClick={() => exporter.choose(choice)}>
            {t('Esporta…')}
          </button>
        </div>
      </Modal>
    );
  }
  if (state.job !== null || (state.message === null && state.error === null)) return null;
  return (
    <Modal label={title} role={state.error !== null ? 'alertdialog' : 'dialog'} onClose={() => exporter.dismiss()}>
      <h3>{title}</h3>
      {state.error !== null ? (
        <p className="inline-error">{display(state.error)}</p>
      ) : (
        <p className="message" title={state.message!.path}>
          {t(state.message!.key, { v0: state.message!.path, v1: String(state.message!.width), v2: String(state.message!.height) })}
        </p>
      )}
      <div className="action-row">
        <button type="button" onClick={() => exporter.dismiss()}>
          {t('Chiudi')}
        </button>
      </div>
    </Modal>
  );
}
