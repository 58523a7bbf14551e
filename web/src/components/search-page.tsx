"use client";

import Link from "next/link";
import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore, type KeyboardEvent } from "react";
import { CheckGuide } from "@/components/check-guide";
import { Button, Input } from "@/components/ui";
import { assetUrl, invoke, openPath, separator } from "@/lib/bridge";
import { errorMessage, plainWords } from "@/lib/errors";
import { getAll } from "@/lib/imgdir";
import {
  cardCaption,
  containingDir,
  INITIAL_SEARCH_STATE,
  isSearchShortcut,
  KEYWORD_MAX_LENGTH,
  SearchSession,
  type Card,
  type ZelvoResult,
} from "@/lib/search";
import { toast } from "@/lib/toast";

// Opens a file or folder with the operating system's default handler.
function open(path: string): void {
  openPath(path).catch((failure: unknown) =>
    toast({ title: "Error", description: errorMessage(failure), variant: "destructive" }),
  );
}

interface MenuAt {
  card: Card;
  x: number;
  y: number;
  byKey?: boolean; // opened from the keyboard: its first item takes the focus
}

function CardMenu({ at, onClose }: { at: MenuAt; onClose: () => void }) {
  const first = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    if (at.byKey) first.current?.focus();
  }, [at]);
  useEffect(() => {
    const close = () => onClose();
    const escape = (event: globalThis.KeyboardEvent) => event.key === "Escape" && onClose();
    window.addEventListener("click", close);
    window.addEventListener("keydown", escape);
    return () => {
      window.removeEventListener("click", close);
      window.removeEventListener("keydown", escape);
    };
  }, [onClose]);
  const item = "block w-full rounded px-3 py-1.5 text-left text-sm hover:bg-muted";
  return (
    <div
      role="menu"
      style={{ left: at.x, top: at.y }}
      className="fixed z-50 min-w-40 rounded-md border border-border bg-background p-1 shadow-md"
    >
      <button ref={first} role="menuitem" className={item} onClick={() => open(at.card.path)}>
        Open
      </button>
      <button role="menuitem" className={item} onClick={() => open(containingDir(at.card.path, separator()))}>
        Open Directory
      </button>
    </div>
  );
}

// A card is reached with Tab and opens its picture with Enter or a double click; the menu
// key (or Shift+F10) opens its menu as a right click does.
function ResultCard({ card, onMenu }: { card: Card; onMenu: (at: MenuAt) => void }) {
  return (
    <div
      data-testid="result-card"
      tabIndex={0}
      aria-label={card.name}
      title={card.path}
      className="flex flex-col items-center gap-1 rounded-md outline-none focus-visible:ring-2 focus-visible:ring-blue-500"
      onDoubleClick={() => open(card.path)}
      onKeyDown={(event) => {
        if (event.key === "Enter" && event.target === event.currentTarget) open(card.path);
      }}
      onContextMenu={(event) => {
        event.preventDefault();
        // From the keyboard there is no pointer: the menu opens at the card.
        const box = event.currentTarget.getBoundingClientRect();
        const byKey = event.button !== 2;
        onMenu({ card, x: byKey ? box.left + 16 : event.clientX, y: byKey ? box.top + 16 : event.clientY, byKey });
      }}
    >
      <div className="thumb-backdrop aspect-square w-[200px] overflow-hidden rounded-md">
        <img
          src={assetUrl(card.cover)}
          alt={card.name}
          width={200}
          height={200}
          className="h-full w-full object-cover transition-transform hover:scale-105"
        />
      </div>
      <p className="w-[200px] truncate text-sm font-medium">{card.name}</p>
      <p className="w-[200px] truncate text-xs text-zinc-500 dark:text-zinc-400">{cardCaption(card)}</p>
    </div>
  );
}

export function SearchPage() {
  const session = useMemo(
    () => new SearchSession((args) => invoke<ZelvoResult[]>("search", args)),
    [],
  );
  const state = useSyncExternalStore(session.subscribe, session.getState, () => INITIAL_SEARCH_STATE);
  const [keyword, setKeyword] = useState("");
  const [hasFolders, setHasFolders] = useState(false);
  const [menu, setMenu] = useState<MenuAt | null>(null);
  const closeMenu = useCallback(() => setMenu(null), []);
  const box = useRef<HTMLInputElement>(null);

  useEffect(() => {
    const focusBox = (event: globalThis.KeyboardEvent) => {
      if (!isSearchShortcut(event, document.activeElement)) return;
      event.preventDefault();
      box.current?.focus();
      box.current?.select();
    };
    window.addEventListener("keydown", focusBox);
    return () => window.removeEventListener("keydown", focusBox);
  }, []);

  useEffect(() => {
    let shown = true;
    getAll().then(
      (dirs) => shown && setHasFolders(dirs.length > 0),
      () => undefined,
    );
    return () => {
      shown = false;
    };
  }, []);

  const run = () => void session.search(keyword);
  const onKey = (event: KeyboardEvent<HTMLInputElement>) => event.key === "Enter" && run();

  let body;
  if (!hasFolders) {
    body = (
      <Link href="/imgdir" className="inline-block rounded-md border border-border px-3 py-2 text-sm font-medium hover:bg-muted">
        You need to set Image Directory first
      </Link>
    );
  } else if (state.loading) {
    body = <p className="text-zinc-500">Searching...</p>;
  } else if (state.results.length === 0) {
    body = (
      <div data-testid="empty-state">
        <p className="text-zinc-500 dark:text-zinc-400">No Pictures Found</p>
        <p className="mt-1 text-sm text-zinc-500 dark:text-zinc-400">
          Describe a picture in a few words, such as &quot;a dog on a beach&quot;, and press Search.
        </p>
      </div>
    );
  } else {
    body = (
      <div className="grid grid-cols-2 gap-4 sm:grid-cols-3 lg:grid-cols-4 xl:grid-cols-5">
        {state.results.map((card) => (
          <ResultCard key={card.cover} card={card} onMenu={setMenu} />
        ))}
      </div>
    );
  }

  return (
    <div className="px-6 py-4">
      <CheckGuide />
      <div className="flex items-center gap-3">
        <label htmlFor="keyword" className="text-sm font-medium">
          Search
        </label>
        <Input
          id="keyword"
          ref={box}
          maxLength={KEYWORD_MAX_LENGTH}
          aria-keyshortcuts="Control+K /"
          title="Search (Ctrl+K or /)"
          value={keyword}
          onChange={(event) => setKeyword(event.target.value)}
          onKeyDown={onKey}
          placeholder="please input description..."
          className="flex-1"
        />
        <Button onClick={run}>Search</Button>
      </div>
      {keyword.length >= KEYWORD_MAX_LENGTH && (
        <p className="mt-2 text-sm text-zinc-600 dark:text-zinc-300" data-testid="keyword-limit">
          A description holds at most {KEYWORD_MAX_LENGTH} characters.
        </p>
      )}
      {state.error && <p className="mt-2 text-sm text-red-500">{state.error}</p>}
      {state.error && plainWords(state.error) && (
        <p className="mt-1 text-sm text-zinc-600 dark:text-zinc-300" data-testid="error-words">
          {plainWords(state.error)}
        </p>
      )}
      <hr className="my-4 border-border" />
      {body}
      {menu && <CardMenu at={menu} onClose={closeMenu} />}
    </div>
  );
}
