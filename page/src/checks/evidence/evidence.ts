// The evidence side of the checks: snapshot pictures kept around moments worth keeping, saved and
// chained, and dispute bundles sent when the backend asks. Built once by the page's start-up with
// everything it needs; reporting and the screen reading call the operations below.

import type { ChainHooks, SnapshotStore } from "./store";
import type { ScreenPicture } from "../types";
import { Disputes, type DisputeEnv, type DisputeLink } from "./disputes";
import type { JpegEncoder } from "./jpeg";
import { PictureTaker, SnapshotMemory, SnapshotSaver } from "./snapshots";

export interface EvidenceDeps {
  zelkInRunning(now: number): boolean;
  heldZelkInId(): string | null;
  linkId(): string | null;
  /** `memoryEverySeconds` of the settings, when known. */
  memoryEverySeconds(): number | undefined;
  serverOffset(): number;
  errorText(failure: unknown): string;
  store: Pick<SnapshotStore, "putSnapshot" | "recordsOf">;
  encodeJpeg: JpegEncoder;
  upload: DisputeEnv["upload"];
  callProcedure(name: string, args: Record<string, unknown>): Promise<unknown>;
}

export interface Evidence {
  readonly memory: SnapshotMemory;
  readonly pictures: PictureTaker;
  readonly saver: SnapshotSaver;
  readonly disputes: Disputes;
  /** Step 6 of the screen reading. */
  takePictures(screens: ScreenPicture[], t: number): Promise<void>;
  /** A moment worth keeping (the periodic job's step 7). */
  markSnapshots(now: number): void;
  /** After every settings fetch: `memorySeconds` × 1000. */
  keepSnapshotsFor(ms: number): void;
  /** At a zelk in's start, before the chain is re-read. */
  zelkInStarted(): void;
  /** For every report reply, not waited for. */
  sendDisputes(link: DisputeLink, uploads: readonly unknown[]): void;
}

export function createEvidence(d: EvidenceDeps): Evidence {
  const memory = new SnapshotMemory();
  const chainHooks: ChainHooks = { isHeld: (id) => d.heldZelkInId() === id, errorText: d.errorText };
  const saver = new SnapshotSaver({
    heldZelkInId: d.heldZelkInId,
    linkId: d.linkId,
    serverOffset: d.serverOffset,
    errorText: d.errorText,
    chainHooks,
    store: d.store,
  });
  const pictures = new PictureTaker({
    zelkInRunning: d.zelkInRunning,
    everyMs: () => {
      const seconds = d.memoryEverySeconds();
      return typeof seconds === "number" && Number.isFinite(seconds) ? seconds * 1000 : null;
    },
    encodeJpeg: d.encodeJpeg,
    memory,
    saveSnapshots: (entries) => saver.saveSnapshots(entries),
  });
  const disputes = new Disputes({
    store: d.store,
    upload: d.upload,
    confirmSent: async (link, disputeId) => {
      await d.callProcedure("screen_link_dispute_sent", { p_id: link.id, p_secret: link.secret, p_dispute: disputeId });
    },
    serverOffset: d.serverOffset,
    errorText: d.errorText,
  });
  return {
    memory,
    pictures,
    saver,
    disputes,
    takePictures: (screens, t) => pictures.takePictures(screens, t),
    markSnapshots: (now) => saver.saveSnapshots(memory.mark(now)),
    keepSnapshotsFor: (ms) => memory.keepFor(ms),
    zelkInStarted: () => memory.clear(),
    sendDisputes: (link, uploads) => void disputes.sendDisputes(link, uploads),
  };
}
