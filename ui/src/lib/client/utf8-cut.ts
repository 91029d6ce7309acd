/** What `codePoint` takes in UTF-8; a lone surrogate is written as U+FFFD, three bytes. */
const utf8Bytes = (codePoint: number) =>
  codePoint < 0x80 ? 1 : codePoint < 0x800 ? 2 : codePoint < 0x10000 ? 3 : 4;

/** The longest start of `text` that fits `max` bytes of UTF-8, cut between two characters. */
export function cutUtf8(text: string, max: number): string {
  let used = 0;
  let end = 0;
  for (const char of text) {
    if ((used += utf8Bytes(char.codePointAt(0)!)) > max) break;
    end += char.length;
  }
  return text.slice(0, end);
}
