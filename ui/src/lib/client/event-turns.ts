// Long runs of work that would not wait otherwise (a walk of many entries, a
// large body parsed from memory) give the event loop a turn now and then, so
// the page keeps answering while they run.

/** The event loop's next turn: what waits for it (a timer, an answer, input) runs first. */
export const nextTurn = () => new Promise<void>((resolve) => setImmediate(resolve));

/** The most entries walked between two turns. */
export const ENTRIES_PER_TURN = 1024;

/** The most bytes parsed between two turns (a few milliseconds' work). */
export const BYTES_PER_TURN = 1 << 16;

/** Counts work as it is done, and gives the event loop a turn each time `every` units of it are. */
export class Turns {
  #since = 0;

  constructor(readonly every: number) {}

  /** Counts `units` more done; the turn, when one is due. */
  after(units = 1): Promise<void> | undefined {
    if ((this.#since += units) < this.every) return undefined;
    this.#since = 0;
    return nextTurn();
  }

  /** `bytes` in slices that each end where a turn falls due, the turn taken before the next slice. */
  async *sliced(bytes: Uint8Array): AsyncGenerator<Uint8Array> {
    for (let at = 0; at < bytes.length;) {
      const n = Math.min(bytes.length - at, this.every - this.#since);
      yield bytes.subarray(at, (at += n));
      await this.after(n);
    }
  }
}
