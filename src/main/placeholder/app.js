// The page shown until the editor bundle is built: it speaks the command channel the same way
// the editor does, so the window, the channel and the close handshake work end to end.

const listeners = new Map();

// Named command over the channel; rejects with the error string the native side answered.
export async function invoke(command, args = {}) {
  const response = await fetch('ipc://localhost/' + command, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(args),
  });
  if (!response.ok) throw await response.text();
  const type = response.headers.get('Content-Type') || '';
  return type.startsWith('application/json') ? response.json() : new Uint8Array(await response.arrayBuffer());
}

export function listen(event, handler) {
  if (!listeners.has(event)) listeners.set(event, new Set());
  listeners.get(event).add(handler);
  return () => listeners.get(event).delete(handler);
}

window.__velmoraEmit = (event, payload) => {
  for (const handler of listeners.get(event) || []) handler(payload);
};

const status = document.getElementById('status');
const supported = ['en-US', 'de-DE', 'it-IT', 'fr-FR', 'es-ES'];

// Nothing is held in this page, so a close is answered at once: no session has been handed out.
listen('velmora-save-before-exit', () => {
  invoke('exit_after_save', { session: '', revision: 0 }).catch((error) => {
    status.textContent = String(error);
    invoke('cancel_close');
  });
});
listen('velmora-native-paste', () => invoke('native_standard_paste'));

async function start() {
  await invoke('frontend_ready');
  const preferred = await invoke('ui_language_preferences');
  const exact = preferred.find((locale) => supported.includes(locale));
  const byLanguage = preferred
    .map((locale) => supported.find((candidate) => candidate.startsWith(locale.split('-')[0] + '-')))
    .find(Boolean);
  await invoke('set_ui_language', { locale: exact || byLanguage || 'it-IT' });
  status.textContent = 'Velmora Notes · local rich text canvas';
}

start().catch((error) => {
  status.textContent = String(error);
});
