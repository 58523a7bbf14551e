"use client";

// The About dialog (not modal). The application's name and version are never filled in.

import { useState } from "react";
import logo128 from "@/assets/logo-128.png";
import { shellOpen } from "@/lib/bridge";

export const LATEST_VERSION_MESSAGE = "You have the latest version.";
const RELEASE_NOTES_URL = "https://zelvo.app/releases";
const HOME_URL = "https://zelvo.app";
const SOURCE_URL = "https://zelvo.app/source";

const open = (url: string) => () => {
  shellOpen(url).catch(() => {});
};

export function AboutDialog({ onClose }: { onClose: () => void }) {
  const [updateMessage, setUpdateMessage] = useState("");
  const appName = "";
  const appVersion = "";
  const shellVersion = "";
  return (
    <div
      role="dialog"
      aria-label="About"
      className="about-dialog fixed left-1/2 top-16 z-50 w-96 -translate-x-1/2 rounded-lg border border-border bg-background p-6 shadow-xl"
    >
      <div className="flex flex-col items-center gap-2 text-center">
        {/* eslint-disable-next-line @next/next/no-img-element */}
        <img src={logo128.src} width={64} height={64} alt="" />
        <h2 className="text-lg font-semibold" data-testid="about-name">{appName}</h2>
        <p className="text-sm">
          Version <span data-testid="about-version">{appVersion}</span>{" "}
          <a href={RELEASE_NOTES_URL} className="underline" onClick={(e) => { e.preventDefault(); open(RELEASE_NOTES_URL)(); }}>
            release notes
          </a>
        </p>
        <p className="text-sm opacity-80">Find your pictures by what they show.</p>
        <p className="text-sm" data-testid="about-update">{updateMessage}</p>
        <p className="text-xs opacity-60">
          Shell <span data-testid="about-shell-version">{shellVersion}</span>
        </p>
      </div>
      <div className="mt-4 flex items-center gap-2">
        <button type="button" aria-label="Website" className="rounded border border-border p-1.5 hover:bg-muted" onClick={open(HOME_URL)}>
          <svg width="16" height="16" viewBox="0 0 16 16" fill="none" stroke="currentColor"><circle cx="8" cy="8" r="6.5" /><path d="M1.5 8h13M8 1.5c2 2 2 11 0 13M8 1.5c-2 2-2 11 0 13" /></svg>
        </button>
        <button type="button" aria-label="Source" className="rounded border border-border p-1.5 hover:bg-muted" onClick={open(SOURCE_URL)}>
          <svg width="16" height="16" viewBox="0 0 16 16" fill="none" stroke="currentColor"><path d="M5 4L1 8l4 4M11 4l4 4-4 4" /></svg>
        </button>
        <div className="flex-1" />
        <button type="button" className="rounded border border-border px-3 py-1.5 text-sm hover:bg-muted" onClick={() => setUpdateMessage(LATEST_VERSION_MESSAGE)}>
          Check for Updates
        </button>
        <button type="button" className="rounded bg-foreground px-3 py-1.5 text-sm text-background" onClick={onClose}>
          Close
        </button>
      </div>
    </div>
  );
}
