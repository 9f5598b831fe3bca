// The page's text reader: an OCR engine started when a read needs it (a start in progress is
// shared, a failed one forgotten so the next read tries anew) and asked for the plain text of a
// prepared picture. The engine holds tens of megabytes that it never gives back while it lives, so
// it is ended a minute after its last read, and after a read that left its memory past a bound;
// the next read starts it again. An engine ended for its memory keeps its compiled code for the
// next one, which then starts sooner; one ended for want of reads gives everything back.

import type { Area, PreparedPicture, ReadText, TextLine, TextReading } from "./address-bar";

export type { TextLine };

export interface OcrEngine {
  // `picture`: what a prepared picture holds.
  recognize(picture: Uint8Array): Promise<string>;
  // The text with its lines and where each lies in the picture.
  recognizeLines?(picture: Uint8Array): Promise<{ text: string; lines: { text: string; box: Area }[] }>;
  // The size of the engine's memory in bytes, or null when it cannot tell.
  heapBytes?(): Promise<number | null>;
  // Ends the engine's worker; with `keepCore`, its compiled code is kept for the next engine.
  terminate(keepCore?: boolean): void;
}

export const ENGINE_IDLE_END_MS = 60_000;
export const ENGINE_HEAP_LIMIT_BYTES = 96 * 1024 * 1024;
// How long the engine may take to tell its memory before the reader stops waiting for it.
export const HEAP_ANSWER_LIMIT_MS = 2_000;

export interface EngineLimits {
  idleEndMs: number;
  heapLimitBytes: number;
}

export class TextReader implements TextReading {
  worker: OcrEngine | null = null;
  starting: Promise<OcrEngine> | null = null;
  private idleTimer: ReturnType<typeof setTimeout> | null = null;

  constructor(
    private readonly startEngine: () => Promise<OcrEngine>,
    private readonly limits: EngineLimits = { idleEndMs: ENGINE_IDLE_END_MS, heapLimitBytes: ENGINE_HEAP_LIMIT_BYTES },
  ) {}

  start(): Promise<OcrEngine> {
    if (this.starting) return this.starting;
    const starting = this.startEngine().then(
      (engine) => {
        // A start that `stop` let go of hands its engine to no one.
        if (this.starting === starting) this.worker = engine;
        return engine;
      },
      (error: unknown) => {
        if (this.starting === starting) this.starting = null;
        throw error;
      },
    );
    this.starting = starting;
    return starting;
  }

  // Ends the engine, started or starting; a later read starts a new one. `keepCore` when a read is
  // expected soon.
  stop(keepCore = false): void {
    this.clearIdleTimer();
    const starting = this.starting;
    this.worker = null;
    this.starting = null;
    void starting?.then((engine) => engine.terminate(keepCore), () => undefined);
  }

  async read(picture: PreparedPicture): Promise<string> {
    return (await this.readLines(picture)).text;
  }

  // The text (runs of white space made one space, not trimmed) with its lines.
  async readLines(picture: PreparedPicture): Promise<ReadText> {
    this.clearIdleTimer();
    try {
      if (!this.worker) await this.start();
      const engine = this.worker;
      if (!engine) return { text: "", lines: [] };
      const read = engine.recognizeLines
        ? await engine.recognizeLines(picture.bytes)
        : { text: await engine.recognize(picture.bytes), lines: [] };
      if (this.worker === engine && (await this.heapOf(engine)) > this.limits.heapLimitBytes) this.stop(true);
      return { text: read.text.replace(/\s+/g, " "), lines: read.lines };
    } finally {
      if (this.starting) this.idleTimer = setTimeout(() => this.stop(), this.limits.idleEndMs);
    }
  }

  private heapOf(engine: OcrEngine): Promise<number> {
    if (!engine.heapBytes) return Promise.resolve(0);
    let timer: ReturnType<typeof setTimeout> | undefined;
    const late = new Promise<null>((resolve) => (timer = setTimeout(() => resolve(null), HEAP_ANSWER_LIMIT_MS)));
    return Promise.race([engine.heapBytes().catch(() => null), late])
      .then((bytes) => bytes ?? 0)
      .finally(() => clearTimeout(timer));
  }

  private clearIdleTimer(): void {
    if (this.idleTimer !== null) clearTimeout(this.idleTimer);
    this.idleTimer = null;
  }
}
