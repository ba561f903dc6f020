// The command channel to the desktop shell. Commands are POSTed to the shell's private scheme;
// answers are JSON, raw bytes, or (any non-2xx status) one error string that we reject with as
// it stands, so that coded texts such as "[VL_DB_BUSY] ..." reach the display step untouched.

export type EventHandler = (payload: unknown) => void;

const COMMAND_ORIGIN = 'ipc://localhost/';

type Emitter = (event: string, payload: unknown) => void;

declare global {
  interface Window {
    __velmoraEmit?: Emitter;
  }
}

const handlers = new Map<string, Set<EventHandler>>();

/** True inside the desktop application; anywhere else the editor runs as a browser preview. */
export function isNative(): boolean {
  return typeof location !== 'undefined' && location.protocol === 'velmora:';
}

async function errorText(response: Response): Promise<string> {
  try {
    const text = await response.text();
    return text === '' ? `HTTP ${response.status}` : text;
  } catch {
    return `HTTP ${response.status}`;
  }
}

async function post(command: string, contentType: string, body: BodyInit): Promise<Response> {
  let response: Response;
  try {
    response = await fetch(COMMAND_ORIGIN + command, {
      method: 'POST',
      headers: { 'Content-Type': contentType },
      body,
    });
  } catch (error) {
    // A transport failure is not a native answer; make it a plain text like every other failure.
    throw error instanceof Error ? error.message : String(error);
  }
  if (!response.ok) throw await errorText(response);
  return response;
}

async function answer<T>(response: Response): Promise<T> {
  const type = response.headers.get('Content-Type') ?? '';
  if (type.startsWith('application/octet-stream')) {
    return new Uint8Array(await response.arrayBuffer()) as unknown as T;
  }
  const text = await response.text();
  if (text === '') return null as T;
  try {
    return JSON.parse(text) as T;
  } catch {
    throw `Risposta non valida da ${response.url}`;
  }
}

/** Calls a native command with one object of named arguments. Rejects with the error string. */
export async function invoke<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  const response = await post(command, 'application/json', JSON.stringify(args));
  return answer<T>(response);
}

/** Calls a native command whose argument is raw bytes (image import). */
export async function invokeBytes<T>(command: string, bytes: Uint8Array | ArrayBuffer): Promise<T> {
  // Copy into a fresh ArrayBuffer: a view onto a larger buffer would send the whole buffer.
  const view = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
  const body = view.slice().buffer;
  const response = await post(command, 'application/octet-stream', body);
  return answer<T>(response);
}

/** Registers a handler for a native event; returns the function that removes it again. */
export function listen(event: string, handler: EventHandler): () => void {
  installEmitter();
  let set = handlers.get(event);
  if (!set) {
    set = new Set();
    handlers.set(event, set);
  }
  set.add(handler);
  return () => {
    handlers.get(event)?.delete(handler);
  };
}

/** Delivers an event to every registered handler; one failing handler does not stop the others. */
export function emit(event: string, payload: unknown): void {
  const set = handlers.get(event);
  if (!set) return;
  for (const handler of [...set]) {
    try {
      handler(payload);
    } catch (error) {
      console.error(`velmora: handler for ${event} failed`, error);
    }
  }
}

function installEmitter(): void {
  if (typeof window === 'undefined') return;
  if (window.__velmoraEmit !== emit) window.__velmoraEmit = emit;
}

installEmitter();
