"use client";

// A menu title with a drop-down list of items; closes on a choice, on Escape and on a click
// elsewhere.

import { useEffect, useRef, useState, type ReactNode } from "react";

export interface MenuItem {
  label: string;
  onSelect: () => void;
  checked?: boolean;
}

export function Menu({ title, items }: { title: ReactNode; items: MenuItem[] }) {
  const [open, setOpen] = useState(false);
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    const away = (event: MouseEvent) => {
      if (!ref.current?.contains(event.target as Node)) setOpen(false);
    };
    const escape = (event: KeyboardEvent) => event.key === "Escape" && setOpen(false);
    document.addEventListener("mousedown", away);
    document.addEventListener("keydown", escape);
    return () => {
      document.removeEventListener("mousedown", away);
      document.removeEventListener("keydown", escape);
    };
  }, [open]);
  const hasChecks = items.some((item) => item.checked !== undefined);
  return (
    <div ref={ref} className="relative">
      <button
        type="button"
        className="menu-trigger rounded px-2 py-1 text-sm hover:bg-muted"
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => setOpen((was) => !was)}
      >
        {title}
      </button>
      {open && (
        <div
          role="menu"
          className="absolute left-0 top-full z-50 mt-1 min-w-[10rem] rounded-md border border-border bg-background py-1 shadow-lg"
        >
          {items.map((item) => (
            <button
              key={item.label}
              type="button"
              role={hasChecks ? "menuitemradio" : "menuitem"}
              aria-checked={hasChecks ? Boolean(item.checked) : undefined}
              className="flex w-full items-center gap-2 px-3 py-1.5 text-left text-sm hover:bg-muted"
              onClick={() => {
                setOpen(false);
                item.onSelect();
              }}
            >
              {hasChecks && <span className="w-3 text-xs">{item.checked ? "✓" : ""}</span>}
              {item.label}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}
