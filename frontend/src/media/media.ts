// The page's one asset client and one set of shared image loads, made once at start-up over the
// command host (the bridge in the application, the preview host in a browser):
//
//   installMedia(host)   in main.tsx, before the first render
//   media()              → { client, loads } for views, node views and the paste flows
import type { CommandHost } from '../repository/repository';
import { AssetClient } from './assetClient';
import { ImageLoads } from './imageLoads';

export interface Media {
  client: AssetClient;
  loads: ImageLoads;
}

let installed: Media | null = null;

export function installMedia(host: CommandHost): Media {
  installed?.loads.dispose();
  const client = new AssetClient(host);
  const loads = new ImageLoads(
    (hash) => client.read(hash),
    undefined,
    undefined,
    (hash) => client.restore(hash),
  );
  installed = { client, loads };
  return installed;
}

export function media(): Media {
  if (!installed) throw new Error('media not installed');
  return installed;
}

/** The installed media, or null before start-up finished (and in unit tests). */
export function maybeMedia(): Media | null {
  return installed;
}
