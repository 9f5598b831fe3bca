// The fingerprint chain: every saved picture's SHA-256 digest, with the moment it was taken on
// the backend's clock, folded into a running SHA-256 value. The backend only ever learns the
// count and the end of the chain; a dispute bundle later proves which pictures were announced.

export const DIGEST_BYTES = 32;

const TWO_POW_32 = 4_294_967_296;

/** SHA-256 of the given bytes, through the web view's own crypto. */
export async function sha256(data: BufferSource): Promise<Uint8Array<ArrayBuffer>> {
  return new Uint8Array(await crypto.subtle.digest("SHA-256", data));
}

export function toHex(bytes: Uint8Array): string {
  let out = "";
  for (const b of bytes) out += b.toString(16).padStart(2, "0");
  return out;
}

/** The time as an unsigned 64-bit big-endian integer: high 32 bits first, then the low 32. */
function timeBytes(at: number): Uint8Array {
  const out = new Uint8Array(8);
  const view = new DataView(out.buffer);
  view.setUint32(0, Math.floor(at / TWO_POW_32));
  view.setUint32(4, at % TWO_POW_32);
  return out;
}

export class FingerprintChain {
  private h: Uint8Array<ArrayBuffer> = new Uint8Array(DIGEST_BYTES);
  private n = 0;
  // Digesting is asynchronous; folds are strictly ordered so that two adds without an await
  // in between still give the value of adding them one after the other.
  private tail: Promise<void> = Promise.resolve();

  /** The number of pictures folded in. */
  get count(): number {
    return this.n;
  }

  /** `h` as 64 lower-case hex characters, or null while nothing has been folded in. */
  get fingerprint(): string | null {
    return this.n === 0 ? null : toHex(this.h);
  }

  /**
   * Folds in one picture's digest and, when given, its time (whole milliseconds since the
   * epoch). Resolves once the chain covers it; a rejected add leaves the chain as it was.
   */
  add(digest: Uint8Array, at?: number): Promise<void> {
    if (!(digest instanceof Uint8Array) || digest.length !== DIGEST_BYTES) {
      return Promise.reject(new TypeError(`A picture digest must be ${DIGEST_BYTES} bytes.`));
    }
    // A reviewer reads the time back as a whole number; anything else could never be matched.
    if (at !== undefined && !(Number.isSafeInteger(at) && at >= 0)) {
      return Promise.reject(new RangeError(`A snapshot time must be a whole number of milliseconds, not ${at}.`));
    }
    const d = digest.slice();
    const step = this.tail.then(async () => {
      const message = new Uint8Array(at === undefined ? 64 : 72);
      message.set(this.h, 0);
      message.set(d, DIGEST_BYTES);
      if (at !== undefined) message.set(timeBytes(at), 64);
      this.h = await sha256(message);
      this.n += 1;
    });
    this.tail = step.catch(() => undefined);
    return step;
  }
}
