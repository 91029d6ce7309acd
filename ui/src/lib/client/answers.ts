// Checks on answers that are records in themselves (a sandbox view, a
// snapshot, a kernel ...). An answer of another shape fails with a TypeError,
// as reading through a missing member does, and nothing of it is kept: an id
// taken unchecked would send the next request to ".../undefined".

export function isRecord(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

/** The answer as a record, checked. */
export function asRecord<T = Record<string, unknown>>(answer: unknown, what: string): T {
  if (!isRecord(answer)) throw new TypeError(`The answer holds no ${what}`);
  return answer as T;
}

/** The answer as a record that names itself by a non-empty `id`. */
export function withId<T extends { id: string } = { id: string; [member: string]: unknown }>(
  answer: unknown,
  what: string,
): T {
  const record = asRecord<Record<string, unknown>>(answer, what);
  if (typeof record.id !== 'string' || record.id === '')
    throw new TypeError(`The answer holds no ${what}`);
  return record as T;
}
