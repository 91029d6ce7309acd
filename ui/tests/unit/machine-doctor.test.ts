import { describe, expect, it } from 'vitest';
import { doctorRows, layerSentence, readyText, stateBadge } from '../../src/pages/machine/doctor';

const view = (answer: unknown) =>
  doctorRows(answer).map((r) => [r.name, stateBadge(r.state).text, r.reason, r.action]);

describe('doctor tiers', () => {
  it.each([
    [
      'an object of tiers, in its order',
      {
        tiers: {
          container: { available: true, reason: 'cgroups v2' },
          vm: { on: false, enable: 'install a hypervisor' },
        },
      },
      [
        ['container', 'on', 'cgroups v2', ''],
        ['vm', 'off', '', 'install a hypervisor'],
      ],
    ],
    ['a list of tiers', { tiers: [{ name: 'wasm', enabled: true }] }, [['wasm', 'on', '', '']]],
    [
      'capabilities when tiers are null',
      { tiers: null, capabilities: { process: { on: true, evidence: 'always' } } },
      [['process', 'on', 'always', '']],
    ],
    [
      'state fields that are not booleans, and the first present of each',
      {
        tiers: {
          a: { on: 'yes' },
          b: { on: 'no', available: false, because: 'x', action: 'do', enable: 'other' },
          c: true,
          d: null,
        },
      },
      [
        ['a', 'unknown', '', ''],
        ['b', 'off', 'x', 'do'],
        ['c', 'unknown', '', ''],
        ['d', 'unknown', '', ''],
      ],
    ],
    [
      'a list element without a name',
      { tiers: [{ on: true }, 'odd'] },
      [
        ['', 'on', '', ''],
        ['', 'unknown', '', ''],
      ],
    ],
    [
      'non-text reasons as text',
      { tiers: { a: { reason: 3, action: { run: 'x' } } } },
      [['a', 'unknown', '3', '{"run":"x"}']],
    ],
  ])('%s', (_name, answer, want) => {
    expect(view(answer)).toEqual(want);
  });

  it.each([
    ['no tiers or capabilities', { ok: true }],
    ['an empty object', { tiers: {} }],
    ['tiers as text', { tiers: 'none' }],
    ['a list answer', [1, 2]],
    ['null', null],
    ['nothing yet', undefined],
  ])('%s gives no rows', (_name, answer) => {
    expect(doctorRows(answer)).toEqual([]);
  });

  it('names the layer and the ready time', () => {
    expect(layerSentence('native')).toBe('quarnvale runs on this Linux machine as your own user.');
    expect(layerSentence('lima')).toBe('quarnvale runs in a Linux VM the app made with Lima.');
    expect(layerSentence('wsl')).toBe('quarnvale runs in the app’s own WSL2 distribution.');
    expect(layerSentence(undefined)).toBe('quarnvale runs in the app’s own WSL2 distribution.');
    expect(readyText(2345)).toBe('Ready in 2.3 s this launch.');
    expect(readyText(0)).toBe('Ready in 0.0 s this launch.');
  });
});
