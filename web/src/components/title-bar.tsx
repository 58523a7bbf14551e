"use client";

// The menu bar, which is also the window's title bar: pressing the left button on its own
// empty surface drags the window, a double click there maximises or restores it.

import { useRouter } from "next/navigation";
import { useEffect, useState, type MouseEvent } from "react";
import logo32 from "@/assets/logo-32.png";
import { AboutDialog } from "@/components/about-dialog";
import { Menu } from "@/components/menu";
import { buttonStyle, WindowButtons } from "@/components/window-buttons";
import { listen, osType, windowCommand } from "@/lib/bridge";
import { setTheme, storedTheme, type Theme } from "@/lib/theme";

export const RESIZE_EVENT = "zelvo://resize";

function useMaximized(): boolean {
  const [maximized, setMaximized] = useState(false);
  useEffect(() => {
    let live = true;
    const read = () => {
      windowCommand<boolean>("is_maximized")
        .then((value) => live && setMaximized(Boolean(value)))
        .catch(() => {});
    };
    read();
    let stop: (() => void) | null = null;
    listen(RESIZE_EVENT, read)
      .then((unlisten) => (live ? (stop = unlisten) : unlisten()))
      .catch(() => {});
    return () => {
      live = false;
      stop?.();
    };
  }, []);
  return maximized;
}

// Only the bar's own surface (and what is marked as part of it) is a drag area.
function onBarMouseDown(event: MouseEvent<HTMLElement>) {
  if (event.button !== 0) return;
  const target = event.target as HTMLElement;
  if (target !== event.currentTarget && !target.hasAttribute("data-zelvo-drag-region")) return;
  const command = event.detail === 2 ? "internal_toggle_maximize" : "start_dragging";
  windowCommand(command).catch(() => {});
}

export function TitleBar() {
  const router = useRouter();
  const [theme, setThemeState] = useState<Theme>("system");
  const [aboutOpen, setAboutOpen] = useState(false);
  const [os, setOs] = useState("linux");
  const maximized = useMaximized();
  useEffect(() => {
    setThemeState(storedTheme());
    setOs(osType());
  }, []);
  const style = buttonStyle(os);
  const go = (route: string) => () => router.push(route);
  const chooseTheme = (choice: Theme) => () => {
    setTheme(choice);
    setThemeState(choice);
  };
  const buttons = <WindowButtons style={style} maximized={maximized} />;
  return (
    <>
      <header
        data-zelvo-drag-region=""
        className="title-bar flex h-10 shrink-0 select-none items-center gap-1 border-b border-border bg-background pl-2"
        onMouseDown={onBarMouseDown}
      >
        {style === "macos" && buttons}
        {/* eslint-disable-next-line @next/next/no-img-element */}
        <img src={logo32.src} width={20} height={20} alt="" className="mr-1" draggable={false} />
        <Menu
          title="App"
          items={[
            { label: "Token", onSelect: go("/token") },
            { label: "Guide", onSelect: go("/guide") },
            { label: "Terms of Service", onSelect: go("/terms") },
            { label: "Privacy", onSelect: go("/privacy") },
            { label: "Close", onSelect: () => windowCommand("close").catch(() => {}) },
            { label: "About App", onSelect: () => setAboutOpen(true) },
          ]}
        />
        <button type="button" className="rounded px-2 py-1 text-sm hover:bg-muted" onClick={go("/search")}>
          Search
        </button>
        <button type="button" className="rounded px-2 py-1 text-sm hover:bg-muted" onClick={go("/imgdir")}>
          Directory
        </button>
        <button type="button" className="rounded px-2 py-1 text-sm hover:bg-muted" onClick={go("/library")}>
          Library
        </button>
        <Menu
          title="Theme"
          items={[
            { label: "Light", onSelect: chooseTheme("light"), checked: theme === "light" },
            { label: "Dark", onSelect: chooseTheme("dark"), checked: theme === "dark" },
            { label: "System", onSelect: chooseTheme("system"), checked: theme === "system" },
          ]}
        />
        <div className="h-full flex-1" data-zelvo-drag-region="" />
        {style !== "macos" && buttons}
      </header>
      {aboutOpen && <AboutDialog onClose={() => setAboutOpen(false)} />}
    </>
  );
}
