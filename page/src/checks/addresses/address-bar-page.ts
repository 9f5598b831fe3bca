// The address-bar reader bound to the host's window pictures, the page's canvas and the OCR engine
// in the page's "ocr" folder, whose code is loaded only when the first read needs it.

import { AddressBarReader, type StripPicture, type TextReading } from "./address-bar";
import type { ReadingHooks } from "../computer/computer";
import { pictureForReading } from "./reading-picture";
import { type OcrEngine, TextReader } from "./text-reader";

interface EngineModule {
  startEngine(folder: string): Promise<OcrEngine>;
}

// The "ocr" folder beside the page's own script.
export function ocrFolder(): string {
  return new URL("ocr", import.meta.url).href;
}

export async function loadTextReader(folder = ocrFolder()): Promise<TextReader> {
  // A computed address keeps the bundler from pulling the engine into the page's own script.
  const engine = (await import(/* @vite-ignore */ `${folder}/engine.js`)) as EngineModule;
  return new TextReader(() => engine.startEngine(folder));
}

// `windowTop` is the host command's wrapper: the window's top strip, or none.
// `makeReader` loads the OCR engine and makes the text reader, at the first read.
export function makeAddressBarReader(
  windowTop: (title: string) => Promise<StripPicture | undefined>,
  makeReader: () => Promise<TextReading>,
): AddressBarReader {
  return new AddressBarReader({
    now: () => Date.now(),
    // A failed command counts as no picture.
    windowTop: (title) => windowTop(title).catch(() => undefined),
    prepare: (picture, area) => pictureForReading(picture, "full", area),
    makeReader,
  });
}

// What the computer-reading job asks of the address-bar reader.
export function addressBarHooks(reader: AddressBarReader): ReadingHooks {
  return {
    rememberedAddress: (title) => reader.remembered(title),
    addressReadBusy: () => reader.inProgress,
    offerToAddressReader: (reading, t) => void reader.offer(reading, t),
  };
}
