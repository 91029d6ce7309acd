// What the Tab key can reach.

const CANDIDATES = 'a[href], button, input:not([type=hidden]), select, textarea, [tabindex]:not([tabindex="-1"])';

/** The enabled, shown controls inside `root` that Tab stops at, in document order. */
export function tabStops(root: ParentNode): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(CANDIDATES)].filter(
    (el) => !(el as HTMLButtonElement).disabled && el.tabIndex >= 0 && el.getClientRects().length > 0,
  );
}

/** Focuses the first control after everything inside `from`, or the page's first one past the end. */
export function focusAfter(from: Element): void {
  const stops = tabStops(document);
  const next = stops.find((el) => !from.contains(el) && from.compareDocumentPosition(el) & Node.DOCUMENT_POSITION_FOLLOWING);
  (next ?? stops[0])?.focus();
}
