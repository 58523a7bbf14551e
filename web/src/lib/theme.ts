// The colour theme: "light", "dark" or "system" under "theme" in the web view's local
// storage (default "system"), applied as the class "light" or "dark" on the root element.

export type Theme = "light" | "dark" | "system";

export const THEME_KEY = "theme";
export const THEMES: readonly Theme[] = ["light", "dark", "system"];

export function storedTheme(): Theme {
  try {
    const value = localStorage.getItem(THEME_KEY);
    return value === "light" || value === "dark" || value === "system" ? value : "system";
  } catch {
    return "system";
  }
}

function systemIsDark(): boolean {
  return typeof matchMedia === "function" && matchMedia("(prefers-color-scheme: dark)").matches;
}

export function resolvedTheme(theme: Theme): "light" | "dark" {
  return theme === "system" ? (systemIsDark() ? "dark" : "light") : theme;
}

export function applyTheme(theme: Theme): void {
  const root = document.documentElement;
  const resolved = resolvedTheme(theme);
  root.classList.remove(resolved === "dark" ? "light" : "dark");
  root.classList.add(resolved);
  root.style.colorScheme = resolved;
}

export function setTheme(theme: Theme): void {
  try {
    localStorage.setItem(THEME_KEY, theme);
  } catch {
    // A web view without storage still shows the choice for this page load.
  }
  applyTheme(theme);
}

// Set before the page is drawn, so a stored dark theme never flashes light. Its text is
// fixed at build time, so the page's policy allows it by hash.
export const THEME_BOOT_SCRIPT =
  "(function(){try{var t=localStorage.getItem('theme');if(t!=='light'&&t!=='dark'){t=matchMedia('(prefers-color-scheme: dark)').matches?'dark':'light'}document.documentElement.classList.add(t);document.documentElement.style.colorScheme=t}catch(e){}})()";
