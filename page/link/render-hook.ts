// The page's one render, set at start-up. Page logic calls `render` after every change; the
// render reads the state objects and changes the document only where it differs.

let renderer: () => void = () => {};

export function setRenderer(fn: () => void): void {
  renderer = fn;
}

export function render(): void {
  try {
    renderer();
  } catch (e) {
    console.error("Drawing the page failed", e);
  }
}
