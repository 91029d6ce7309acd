// A remote folder's entries, read from its listings as JSON as they arrive,
// within the limits of a directory download.
import type { FileHandle } from 'node:fs/promises';
import { JSONParser, TokenType } from '@streamparser/json';
import { QuarnvaleError, refused } from './errors';
import { BYTES_PER_TURN, Turns } from './event-turns';
import type { Extracted } from './extract';
import { sdkLimits } from './limits';
import { checkDepth, nameFault } from './names';
import type { Sandbox } from './sandbox';
import { arriving, asked, drain, type Budget } from './transfer';

/**
 * One name of a remote listing: a single path part. A lone surrogate (how some
 * peers list a name that is not UTF-8) would be written as U+FFFD, the name
 * of another file.
 */
function listedName(name: unknown): string {
  if (typeof name !== 'string' || nameFault(name) !== null) {
    throw new QuarnvaleError(0, 'agent_protocol', `Refused listed name ${JSON.stringify(name)}`);
  }
  return name;
}

/** The most bytes of a listing between the end of one entry and the end of the next: an entry is held whole while it arrives. */
const LISTED_ENTRY_BYTES = 1 << 20;

/**
 * The deepest a listing nests, its own object and list and an entry's members
 * counted: a listing nests a few levels, and the parser's work for each value
 * grows with the depth it lies at.
 */
const LISTING_DEPTH = 16;

/**
 * Hands each entry of a folder's listing (`{"files": [...]}`) to `each` as
 * the listing arrives, so a limit `each` keeps applies before the rest is
 * read; one that fails cancels the body. The listing's bytes come out of
 * `budget`, the bytes a whole download may bring.
 */
async function listing(
  sandbox: Sandbox,
  path: string,
  each: (entry: unknown) => void,
  budget: { left: number },
): Promise<void> {
  const what = `the listing of ${path}`;
  const response = await asked(sandbox.files.listAnswer(path), what);
  const reader = new ListingReader(path, each);
  if (!response.body) throw reader.invalid();
  const turns = new Turns(BYTES_PER_TURN);
  for await (const bytes of arriving(response.body, what)) {
    if ((budget.left -= bytes.length) < 0)
      throw new QuarnvaleError(
        0,
        'output_overflow',
        `Listing of ${path} exceeds the byte limit of a directory download`,
      );
    // The event loop gets a turn between steps, even when the pieces are all there already.
    for await (const piece of turns.sliced(bytes)) reader.push(piece);
  }
  reader.end();
}

/**
 * Reads a listing as JSON is read (a streaming parser, whose grammar is
 * JSON's), and hands each element of its top-level "files" list, parsed, to
 * `each`: an element is kept only until it is handed on, never the whole
 * answer, and no element (with what stands before it) may be longer than
 * LISTED_ENTRY_BYTES. The answer is one object with one "files" member, a
 * list, and nothing after it.
 */
class ListingReader {
  #parser = new JSONParser({ paths: ['$.files.*'], keepStack: false });
  #depth = 0;
  /** At the top level: the member whose value comes next; true while its name is awaited. */
  #member: string | true | null = null;
  #sawFiles = false;
  /** Bytes pushed so far; where the last element ended (where the next began). */
  #read = 0;
  #since = 0;
  #offset = 0;
  /** A failure of `each` or of the depth bound, which passes through the parser. */
  #failure: unknown = null;

  constructor(
    readonly path: string,
    each: (entry: unknown) => void,
  ) {
    this.#parser.onToken = (token) => {
      this.#offset = token.offset;
      this.#top(token.token, token.value);
    };
    this.#parser.onValue = ({ value }) => {
      this.#since = this.#offset + 1;
      try {
        each(value);
      } catch (error) {
        this.#failure = error;
        throw error;
      }
    };
  }

  invalid(): QuarnvaleError {
    return new QuarnvaleError(0, 'agent_protocol', `Invalid listing of ${this.path}`);
  }

  /** Keeps the top level's members in view: which one a value belongs to, and that "files" is one list. */
  #top(token: TokenType, value: unknown): void {
    const opens = token === TokenType.LEFT_BRACE || token === TokenType.LEFT_BRACKET;
    if (this.#depth === 0 && opens) this.#member = token === TokenType.LEFT_BRACE ? true : null;
    else if (this.#depth === 0) throw this.invalid();
    else if (this.#depth === 1) {
      if (token === TokenType.COMMA) this.#member = true;
      else if (this.#member === true && token === TokenType.STRING) this.#member = value as string;
      else if (token !== TokenType.COLON && token !== TokenType.RIGHT_BRACE) {
        if (this.#member === 'files') {
          if (this.#sawFiles || token !== TokenType.LEFT_BRACKET) throw this.invalid();
          this.#sawFiles = true;
        }
        this.#member = null;
      }
    }
    if (token === TokenType.RIGHT_BRACE || token === TokenType.RIGHT_BRACKET) this.#depth--;
    else if (opens && ++this.#depth > LISTING_DEPTH) {
      // Refused before the parser takes the level; the failure passes through it as itself.
      throw (this.#failure = new QuarnvaleError(
        0,
        'agent_protocol',
        `Listing of ${this.path} nests deeper than ${LISTING_DEPTH} levels`,
      ));
    }
  }

  push(bytes: Uint8Array): void {
    this.#read += bytes.length;
    this.#guard(() => this.#parser.write(bytes));
    if (this.#read - this.#since > LISTED_ENTRY_BYTES) {
      throw new QuarnvaleError(
        0,
        'output_overflow',
        `Listing of ${this.path} holds an entry over ${LISTED_ENTRY_BYTES} bytes`,
      );
    }
  }

  end(): void {
    // The parser ends by itself with the answer's last brace.
    if (!this.#parser.isEnded) this.#guard(() => this.#parser.end());
    if (!this.#sawFiles || !this.#parser.isEnded) throw this.invalid();
  }

  /** A failure of `each` is its own; any other is the listing's. */
  #guard(step: () => void): void {
    try {
      step();
    } catch (error) {
      throw this.#failure ?? (error instanceof QuarnvaleError ? error : this.invalid());
    }
  }
}

/**
 * Every entry below `remote`, listed folder by folder, each file to be read
 * when it is written; the listings and the files together bring no more than
 * a directory download's byte limit.
 */
export async function listedEntries(sandbox: Sandbox, remote: string): Promise<Extracted[]> {
  const entries: Extracted[] = [];
  const budget: Budget = { left: sdkLimits.archiveBytes, exceeded: () => tooLarge(remote) };
  let listed = 0;
  // One function fills every file, the entry telling which: no closure is kept per entry.
  const fill = async (handle: FileHandle, e: Extracted) =>
    drain(
      await asked(sandbox.files.readStream(`${remote}/${e.path}`), e.path),
      handle,
      e.path,
      undefined,
      budget,
    );
  const walk = async (parts: string[]) => {
    // Of each entry only its name and whether it is a folder are kept; the first refused is told once the listing has been read.
    const files: { name: string; dir: boolean }[] = [];
    let refusal: unknown = null;
    // Counted as listed, so a listing that nests without end fails on the way down, and a long one as it arrives.
    await listing(
      sandbox,
      parts.length ? `${remote}/${parts.join('/')}` : remote,
      (entry) => {
        if (++listed > sdkLimits.archiveEntries) throw tooMany(remote);
        if (refusal) return;
        try {
          files.push(listedFile(parts, entry));
        } catch (error) {
          refusal = error;
        }
      },
      budget,
    );
    if (refusal) throw refusal;
    for (const { name, dir } of files) {
      // Of exactly its length: a spread leaves room to grow in every entry's list.
      const child = parts.concat(name);
      const path = child.join('/');
      if (dir) {
        entries.push({ path, parts: child, type: 'dir' });
        await walk(child);
      } else {
        entries.push({ path, parts: child, type: 'file', mode: 0o600, fill });
      }
    }
  };
  await walk([]);
  return entries;
}

/** What a download needs of a listed entry below the folder at `parts`: its name, and whether it is a folder. */
function listedFile(parts: string[], entry: unknown): { name: string; dir: boolean } {
  const file = entry as { name?: unknown; type?: unknown; isDir?: unknown } | null;
  const name = listedName(file?.name);
  const child = parts.concat(name);
  const path = child.join('/');
  checkDepth(child, path);
  const dir = file!.type === 'dir' || file!.type === 'directory' || !!file!.isDir;
  if (!dir && file!.type !== undefined && file!.type !== 'file')
    throw refused(path, 'links and special files are not extracted');
  return { name, dir };
}

const tooMany = (remote: string) =>
  new QuarnvaleError(
    0,
    'output_overflow',
    `Download of ${remote} exceeds the entry limit of a directory download`,
  );
const tooLarge = (remote: string) =>
  new QuarnvaleError(
    0,
    'output_overflow',
    `Download of ${remote} exceeds the byte limit of a directory download`,
  );
