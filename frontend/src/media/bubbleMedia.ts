// What a bubble's editor needs for images pasted into it, lent by the editor page around the
// canvas: the asset client, the session's media jobs, the notebook's image catalog.
import type { AssetMeta } from '../notebook/types';
import type { NotebookSession } from '../shell/session';
import { addAssets } from '../images/operations';
import { orThrow } from '../notebook/result';
import type { AssetClient } from './assetClient';
import { mediaJobsOf, type MediaJobs } from './mediaJobs';
import type { Media } from './media';

export interface BubbleMedia {
  readonly client: Pick<AssetClient, 'import' | 'info' | 'fromClipboard' | 'cancelClipboard'>;
  readonly jobs: Pick<MediaJobs, 'run' | 'cancel' | 'retry'>;
  /** The catalog's metadata of a hash, when the notebook knows it. */
  knownAsset(hash: string): AssetMeta | undefined;
  /** Adds metadata to the notebook's catalog; throws the 1000-image refusal. */
  addAssets(metas: readonly AssetMeta[]): void;
}

export function bubbleMediaFor(session: NotebookSession, media: Media): BubbleMedia {
  return {
    client: media.client,
    jobs: mediaJobsOf(session),
    knownAsset: (hash) => {
      const assets = session.current()?.assets;
      return assets && Object.prototype.hasOwnProperty.call(assets, hash) ? assets[hash] : undefined;
    },
    addAssets: (metas) => {
      if (!session.current()) throw 'Editor chiuso: annulla o riprova l’importazione.';
      session.update((workspace) => orThrow(addAssets(workspace, metas)));
    },
  };
}
