import { describe, expect, it } from 'vitest';
import {
  addEvent,
  eventDetail,
  eventTime,
  MAX_EVENTS,
  type EventRow,
} from '../../src/pages/sandboxes/events/events';

describe('events list', () => {
  it('puts the newest first and lets the 501st push the oldest out', () => {
    let list: EventRow[] = [];
    for (let i = 1; i <= MAX_EVENTS + 1; i++)
      list = addEvent(list, { id: `ev-${i}`, at: '2025-01-02T03:04:05Z', kind: 'tick' }, i);
    expect(list.length).toBe(500);
    expect(list[0].id).toBe('ev-501');
    expect(list.at(-1)!.id).toBe('ev-2');
  });

  it('gives repeated ids distinct keys, so both rows stay', () => {
    let list: EventRow[] = [];
    list = addEvent(list, { id: 'ev-1', at: 'x', kind: 'a' }, 1);
    list = addEvent(list, { id: 'ev-1', at: 'x', kind: 'b' }, 2);
    expect(list.map((r) => [r.key, r.id, r.kind])).toEqual([
      [2, 'ev-1', 'b'],
      [1, 'ev-1', 'a'],
    ]);
  });

  it.each([
    ['no data', { id: 'e', at: '', kind: 'k' }, ''],
    ['an object', { id: 'e', at: '', kind: 'k', data: { a: 1 } }, '{"a":1}'],
    ['a null', { id: 'e', at: '', kind: 'k', data: null }, 'null'],
    ['text', { id: 'e', at: '', kind: 'k', data: 'hi "you"' }, '"hi \\"you\\""'],
  ])('the detail of an event with %s', (_name, record, want) => {
    expect(eventDetail(addEvent([], record, 1)[0])).toBe(want);
  });

  it('reads records that are not objects without failing', () => {
    const [row] = addEvent([], 42, 1);
    expect(row).toMatchObject({ key: 1, at: '', kind: '' });
    expect(eventDetail(row)).toBe('');
  });

  it('shows the local time of day, or the text as sent when it does not read', () => {
    expect(eventTime('2025-01-02T03:04:05Z', 'en-GB')).toBe(
      new Date('2025-01-02T03:04:05Z').toLocaleTimeString('en-GB'),
    );
    expect(eventTime('not a time')).toBe('not a time');
  });
});
