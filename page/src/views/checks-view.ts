// What the render reads from the checks beyond the reporting's port: the checks-stopped timer and
// the video prompt. The checks plug their getters in at start-up; until then the page shows
// neither. The snapshot storage's error is read from the store itself.

export interface ChecksView {
  checksStopped(): { since: number | null; counted: boolean };
  videoPrompt(): { promptFor: string | null; note: string | null; cancelling: boolean };
}

const nothing: ChecksView = {
  checksStopped: () => ({ since: null, counted: false }),
  videoPrompt: () => ({ promptFor: null, note: null, cancelling: false }),
};

export const checksView: ChecksView = { ...nothing };

export function plugChecksView(parts: Partial<ChecksView>): void {
  Object.assign(checksView, parts);
}

export function unplugChecksView(): void {
  Object.assign(checksView, nothing);
}
