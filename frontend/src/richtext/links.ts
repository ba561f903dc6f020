// The link form's rule: links lead only to web pages and mail addresses.

export const LINK_PROTOCOLS = ['https', 'http', 'mailto'] as const;
export const LINK_REFUSED = 'Usa https://, http:// o mailto:';

const PREFIXES = ['http://', 'https://', 'mailto:'];

/** Whether `href` leads somewhere: an allowed protocol followed by a host or an address. */
export function isAllowedHref(href: string): boolean {
  const lower = href.trim().toLowerCase();
  const prefix = PREFIXES.find((candidate) => lower.startsWith(candidate));
  if (prefix === undefined) return false;
  const rest = lower.slice(prefix.length);
  // A bare "https://" or "mailto:" names nothing.
  return prefix === 'mailto:' ? rest.trim() !== '' : /^[^\s/?#]+/.test(rest);
}

export type LinkDecision = { kind: 'remove' } | { kind: 'set'; href: string } | { kind: 'refused'; message: string };

/** What applying the address typed in the link form does. */
export function decideLink(address: string): LinkDecision {
  const href = address.trim();
  if (href === '') return { kind: 'remove' };
  if (!isAllowedHref(href)) return { kind: 'refused', message: LINK_REFUSED };
  return { kind: 'set', href };
}
