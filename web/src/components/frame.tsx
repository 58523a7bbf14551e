"use client";

// The frame every page is drawn in: the title bar, the page, the notification area. It
// starts the folder watchers once per page load (the flag lives as long as this script
// context, so in-page navigation keeps it and a reload clears it), marks the body with the
// current section and follows the theme.

import { usePathname } from "next/navigation";
import { useEffect, type ReactNode } from "react";
import { TitleBar } from "@/components/title-bar";
import { Toaster } from "@/components/toaster";
import { onStartup } from "@/lib/imgdir";
import { applyTheme, storedTheme } from "@/lib/theme";

let startedUp = false;

export function sectionOf(pathname: string): string | null {
  const segments = pathname.split("/").filter(Boolean);
  return segments.length ? segments[segments.length - 1] : null;
}

export function Frame({ children }: { children: ReactNode }) {
  const pathname = usePathname();
  useEffect(() => {
    if (startedUp) return;
    startedUp = true;
    onStartup().catch(() => {});
  }, []);
  useEffect(() => {
    const section = sectionOf(pathname ?? "/");
    if (section) document.body.setAttribute("data-section", section);
    else document.body.removeAttribute("data-section");
  }, [pathname]);
  useEffect(() => {
    applyTheme(storedTheme());
    const media = matchMedia("(prefers-color-scheme: dark)");
    const follow = () => storedTheme() === "system" && applyTheme("system");
    media.addEventListener("change", follow);
    return () => media.removeEventListener("change", follow);
  }, []);
  return (
    <div className="flex h-screen flex-col">
      <TitleBar />
      <main className="min-h-0 flex-1 overflow-auto">{children}</main>
      <Toaster />
    </div>
  );
}
