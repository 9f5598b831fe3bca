// What the render reads from the checks beyond the reporting's port: the checks-stopped timer,
// the video prompt and the snapshot storage's error. The checks plug their getters in at
// start-up; until then the page shows none of them.

export interface ChecksView {
  checksStopped(): { since: number | null; counted: boolean };
  videoPrompt(): { promptFor: string | null; note: string | null; cancelling: boolean };
  snapshotError(): string | null;
}

const nothing: ChecksView = {
  checksStopped: () => ({ since: null, counted: false }),
  videoPrompt: () => ({ promptFor: null, note: null, cancelling: false }),
  snapshotError: () => null,
};

export const checksView: ChecksView = { ...nothing };

export function plugChecksView(parts: Partial<ChecksView>): void {
  Object.assign(checksView, parts);
}

export function unplugChecksView(): void {
  Object.assign(checksView, nothing);
}
