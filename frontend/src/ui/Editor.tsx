import type { NotebookSession } from '../shell/session';
import type { Workspace } from '../notebook/types';
import { blockText, docFromText } from '../notebook/plainText';
import { translate as t } from '../i18n/i18n';

interface Props {
  session: NotebookSession;
  workspace: Workspace;
  disabled: boolean;
}

/** The lesson title and its first text block as plain text; the canvas replaces this view. */
export function Editor({ session, workspace, disabled }: Props) {
  const block = workspace.blocks[0];
  const bubbles = Object.keys(workspace.bubbles).length;
  return (
    <article className="lesson" aria-label={t('Canvas della lezione')}>
      <input
        className="lesson-title"
        aria-label={t('Titolo lezione')}
        value={workspace.title}
        maxLength={500}
        disabled={disabled}
        spellCheck={false}
        onChange={(event) => {
          const title = event.target.value;
          session.update((current) => ({ ...current, title }));
        }}
      />
      {block && (
        <section className="block">
          <h2 className="block-title">{block.title}</h2>
          <textarea
            className="block-text"
            aria-label={t('Testo della lezione')}
            value={blockText(block.content)}
            disabled={disabled}
            spellCheck={false}
            onChange={(event) => {
              const text = event.target.value;
              session.update((current) => {
                const [first, ...rest] = current.blocks;
                if (!first) return current;
                return { ...current, blocks: [{ ...first, content: docFromText(text, first.content) }, ...rest] };
              });
            }}
          />
        </section>
      )}
      <p className="lesson-meta">{t('bubbles', { count: bubbles })}</p>
    </article>
  );
}
