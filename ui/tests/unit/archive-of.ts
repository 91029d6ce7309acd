// A tar archive of folders (no data) and files, each with its mode, in the
// order given: what a sandbox's archive download would send.
import { END_BYTES, header, padding } from '../../src/lib/client/tar';

export function archiveOf(...entries: [string, number, string?][]): Uint8Array<ArrayBuffer> {
  const pieces: Uint8Array[] = [];
  for (const [path, mode, data] of entries) {
    const bytes = new TextEncoder().encode(data ?? '');
    pieces.push(
      header(path, bytes.length, mode, data === undefined ? '5' : '0'),
      bytes,
      new Uint8Array(padding(bytes.length)),
    );
  }
  pieces.push(new Uint8Array(END_BYTES));
  return new Uint8Array(Buffer.concat(pieces));
}
