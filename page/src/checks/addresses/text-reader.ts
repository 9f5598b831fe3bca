// The page's text reader: an OCR engine started once (a start in progress is shared, a failed one
// forgotten so the next read tries anew) and asked for the plain text of a prepared picture.

import type { PreparedPicture, TextReading } from "./address-bar";

export interface OcrEngine {
  recognize(png: Uint8Array): Promise<string>;
  // Ends the engine's worker.
  terminate(): void;
}

export class TextReader implements TextReading {
  worker: OcrEngine | null = null;
  starting: Promise<OcrEngine> | null = null;

  constructor(private readonly startEngine: () => Promise<OcrEngine>) {}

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

  // Ends the engine, started or starting; the reader is not used again.
  stop(): void {
    const starting = this.starting;
    this.worker = null;
    this.starting = null;
    void starting?.then((engine) => engine.terminate(), () => undefined);
  }

  async read(picture: PreparedPicture): Promise<string> {
    if (!this.worker) await this.start();
    if (!this.worker) return "";
    // Runs of white space become one space; the text is not trimmed.
    return (await this.worker.recognize(picture.png)).replace(/\s+/g, " ");
  }
}
