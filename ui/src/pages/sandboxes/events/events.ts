// The events tab's list: newest first, bounded, and keyed by arrival so a
// server that repeats an id cannot break the keyed table.

export const MAX_EVENTS = 500;

export interface EventRow {
  key: number;
  id: unknown;
  at: string;
  kind: string;
  data?: unknown;
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

/** The list with `record` in front, cut to the newest 500. */
export function addEvent(list: readonly EventRow[], record: unknown, key: number): EventRow[] {
  const r = isObject(record) ? record : {};
  const row: EventRow = {
    key,
    id: r.id,
    at: typeof r.at === 'string' ? r.at : '',
    kind: r.kind === undefined || r.kind === null ? '' : String(r.kind),
  };
  if (r.data !== undefined) row.data = r.data;
  const next = [row, ...list];
  if (next.length > MAX_EVENTS) next.length = MAX_EVENTS;
  return next;
}

/** The local time of day of an event; a timestamp that does not read is shown as sent. */
export function eventTime(at: string, locale?: string): string {
  const date = new Date(at);
  return Number.isNaN(date.getTime()) ? at : date.toLocaleTimeString(locale);
}

/** The detail cell: compact JSON, empty when the event carries no data. */
export function eventDetail(row: EventRow): string {
  return 'data' in row ? (JSON.stringify(row.data) ?? '') : '';
}
