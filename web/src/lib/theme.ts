// Light or dark: follows the system setting unless the user picked one,
// which is remembered in localStorage. The chosen scheme is set as
// data-theme on <html>, where the style sheet picks its colours.

export type ThemeChoice = "system" | "light" | "dark";
const KEY = "orvanta.theme";

export function storedChoice(): ThemeChoice {
  try {
    const v = localStorage.getItem(KEY);
    return v === "light" || v === "dark" ? v : "system";
  } catch {
    return "system";
  }
}

const media = () => window.matchMedia?.("(prefers-color-scheme: dark)");

export function resolve(choice: ThemeChoice, systemDark: boolean): "light" | "dark" {
  return choice === "system" ? (systemDark ? "dark" : "light") : choice;
}

export function applyTheme(choice: ThemeChoice) {
  document.documentElement.dataset.theme = resolve(choice, media()?.matches ?? false);
}

export function saveChoice(choice: ThemeChoice) {
  try {
    if (choice === "system") localStorage.removeItem(KEY);
    else localStorage.setItem(KEY, choice);
  } catch {
    /* private mode: the choice lasts for this page only */
  }
  applyTheme(choice);
}

/** The next choice of the switch: system → light → dark → system. */
export const nextChoice = (c: ThemeChoice): ThemeChoice => (c === "system" ? "light" : c === "light" ? "dark" : "system");

/** Applies the stored choice now and whenever the system setting changes. */
export function startTheme() {
  applyTheme(storedChoice());
  media()?.addEventListener?.("change", () => applyTheme(storedChoice()));
}
