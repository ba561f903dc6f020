// The critical feedback bar: every part the user must know about the stored data, once each.
import { display } from '../i18n';

export const LEGACY_CLEANUP_NOTE =
  'Registro precedente di pulizia ignorato: copie in chiaro eventualmente presenti sono conservate.';

export interface FeedbackSources {
  archiveError: string | null;
  /** What the backup panel reports as a problem ('' when none). */
  backupProblem: string | null;
  status: string;
  legacyCleanupDetected: boolean;
}

/**
 * The raw parts, in their fixed order. One failure often reaches several sources (a changed file
 * fails the save and the backup status alike): a part already said inside another is left out.
 */
export function feedbackParts(sources: FeedbackSources): string[] {
  const parts = [
    sources.archiveError,
    sources.backupProblem,
    display.isSaveFailure(sources.status) ? sources.status : null,
    sources.legacyCleanupDetected ? LEGACY_CLEANUP_NOTE : null,
  ].filter((part): part is string => part !== null && part !== '');
  return parts.filter(
    (part, index) =>
      parts.indexOf(part) === index && !parts.some((other, at) => at !== index && other !== part && other.includes(part)),
  );
}

/** The bar's text in the current language, or '' when there is nothing to report. */
export function feedbackText(sources: FeedbackSources): string {
  return feedbackParts(sources)
    .map((part) => display(part))
    .join(' · ');
}

/** The error codes behind the bar's parts, for its details (a tooltip); '' when none. */
export function feedbackCodes(sources: FeedbackSources): string {
  const codes = feedbackParts(sources)
    .map((part) => display.codeOf(part))
    .filter((code): code is string => code !== null);
  return [...new Set(codes)].join(' ');
}
