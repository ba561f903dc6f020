// The link form's rule: links lead only to web pages and mail addresses.

export const LINK_PROTOCOLS = ['https', 'http', 'mailto'] as const;
export const LINK_REFUSED = 'Usa https://, http:// o mailto:';

const PREFIXES = ['http://', 'https://', 'mailto:'];

export function isAllowedHref(href: string): boolean {
  const lower = href.toLowerCase();
  return PREFIXES.some((prefix) => lower.startsWith(prefix));
}

export type LinkDecision = { kind: 'remove' } | { kind: 'set'; href: string } | { kind: 'refused'; message: string };

/** What applying the address typed in the link form does. */
export function decideLink(address: string): LinkDecision {
  const href = address.trim();
  if (href === '') return { kind: 'remove' };
  if (!isAllowedHref(href)) return { kind: 'refused', message: LINK_REFUSED };
  return { kind: 'set', href };
}
