"use client";

// The window's own buttons (the window has no system frame): minimise, maximise/restore and
// close, styled after the operating system the shell reports.

import { windowCommand } from "@/lib/bridge";

export type ButtonStyle = "windows" | "macos" | "linux";

export function buttonStyle(os: string): ButtonStyle {
  return os === "macos" ? "macos" : os === "linux" ? "linux" : "windows";
}

const call = (command: string) => () => {
  windowCommand(command).catch(() => {});
};

function Glyph({ name }: { name: "minimize" | "maximize" | "restore" | "close" }) {
  const common = { width: 10, height: 10, viewBox: "0 0 10 10", fill: "none", stroke: "currentColor", strokeWidth: 1 };
  switch (name) {
    case "minimize":
      return <svg {...common}><path d="M0 5.5h10" /></svg>;
    case "maximize":
      return <svg {...common}><rect x="0.5" y="0.5" width="9" height="9" /></svg>;
    case "restore":
      return (
        <svg {...common}>
          <rect x="0.5" y="2.5" width="7" height="7" />
          <path d="M2.5 2.5v-2h7v7h-2" />
        </svg>
      );
    case "close":
      return <svg {...common}><path d="M0 0l10 10M10 0L0 10" /></svg>;
  }
}

export function WindowButtons({ style, maximized }: { style: ButtonStyle; maximized: boolean }) {
  const toggleLabel = maximized ? "Restore" : "Maximize";
  if (style === "windows") {
    return (
      <div className="window-buttons flex h-full self-stretch" data-style="windows">
        <button type="button" aria-label="Minimize" className="win-button flex h-full w-[46px] items-center justify-center hover:bg-black/10 dark:hover:bg-white/10" onClick={call("minimize")}>
          <Glyph name="minimize" />
        </button>
        <button type="button" aria-label={toggleLabel} data-maximized={maximized} className="win-button flex h-full w-[46px] items-center justify-center hover:bg-black/10 dark:hover:bg-white/10" onClick={call("toggle_maximize")}>
          <Glyph name={maximized ? "restore" : "maximize"} />
        </button>
        <button type="button" aria-label="Close" className="win-button win-close flex h-full w-[46px] items-center justify-center hover:bg-[#c42b1c] hover:text-white" onClick={call("close")}>
          <Glyph name="close" />
        </button>
      </div>
    );
  }
  if (style === "macos") {
    const dot = "mac-button h-3 w-3 rounded-full border border-black/10";
    return (
      <div className="window-buttons flex items-center gap-2 px-2" data-style="macos">
        <button type="button" aria-label="Close" className={`${dot} bg-[#ff5f57]`} onClick={call("close")} />
        <button type="button" aria-label="Minimize" className={`${dot} bg-[#febc2e]`} onClick={call("minimize")} />
        <button type="button" aria-label={toggleLabel} data-maximized={maximized} className={`${dot} bg-[#28c840]`} onClick={call("toggle_maximize")} />
      </div>
    );
  }
  const round = "gnome-button flex h-6 w-6 items-center justify-center rounded-full bg-black/5 hover:bg-black/15 dark:bg-white/10 dark:hover:bg-white/20";
  return (
    <div className="window-buttons flex items-center gap-2 px-2" data-style="linux">
      <button type="button" aria-label="Minimize" className={round} onClick={call("minimize")}>
        <Glyph name="minimize" />
      </button>
      <button type="button" aria-label={toggleLabel} data-maximized={maximized} className={round} onClick={call("toggle_maximize")}>
        <Glyph name={maximized ? "restore" : "maximize"} />
      </button>
      <button type="button" aria-label="Close" className={round} onClick={call("close")}>
        <Glyph name="close" />
      </button>
    </div>
  );
}
