// Edits not saved yet. Editors report whether they hold changes; anything
// that would throw them away (another file, another tab, another page,
// closing the window) asks first.

const dirty = new Set<object>();

export const DISCARD_QUESTION = "有未保存的修改，离开后会丢失。确定放弃这些修改吗？";

export function setDirty(owner: object, on: boolean) {
  if (on) dirty.add(owner);
  else dirty.delete(owner);
}

export const hasUnsaved = () => dirty.size > 0;

/** True when nothing is unsaved or the user agrees to drop it. */
export function confirmDiscard(): boolean {
  if (!dirty.size) return true;
  if (!window.confirm(DISCARD_QUESTION)) return false;
  dirty.clear();
  return true;
}

/** Closing or reloading the window with unsaved edits asks the browser's question. */
export function guardUnload() {
  window.addEventListener("beforeunload", (e) => {
    if (!dirty.size) return;
    e.preventDefault();
    e.returnValue = "";
  });
}
