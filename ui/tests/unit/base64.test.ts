import { describe, expect, it } from 'vitest';
import { base64ToBytes, bytesToBase64, decodeBase64 } from '../../src/lib/base64';

const bytes = (n: number, seed: number) => new Uint8Array(n).map((_, i) => (i * 131 + seed) % 256);

describe('base64', () => {
  it('decodes what the standard encoder wrote, for every padding', () => {
    for (const n of [0, 1, 2, 3, 4, 5, 16383, 16384, 65536 + 1]) {
      const data = bytes(n, n);
      const text = Buffer.from(data).toString('base64');
      expect(decodeBase64(text)).toEqual(data);
      expect(base64ToBytes(text)).toEqual(data);
      expect(bytesToBase64(data)).toBe(text);
    }
  });

  it('refuses text that is not standard padded Base64', () => {
    for (const bad of ['a', 'abc', 'ab=c', 'a===', 'ab-_', 'abc\u00e9', '====']) {
      expect(() => decodeBase64(bad), bad).toThrow(SyntaxError);
    }
  });
});
