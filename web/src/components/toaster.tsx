"use client";

// The notification area: the one current toast, closed by its button or a swipe right.
// Long texts (a path, an error without blanks) wrap inside the toast, and a very long one
// scrolls there, instead of running off the window.

import { useRef } from "react";
import { dismiss, useCurrentToast } from "@/lib/toast";

const SWIPE_PX = 80;

export function Toaster() {
  const current = useCurrentToast();
  const start = useRef<number | null>(null);
  if (!current) return null;
  const destructive = current.variant === "destructive";
  return (
    <div className="pointer-events-none fixed bottom-4 right-4 z-[100] w-80">
      <div
        role="status"
        aria-live="polite"
        data-variant={current.variant}
        className={`toast pointer-events-auto relative rounded-md border p-4 pr-8 shadow-lg ${
          destructive ? "border-red-600 bg-red-600 text-white" : "border-border bg-background text-foreground"
        }`}
        onPointerDown={(event) => {
          start.current = event.clientX;
        }}
        onPointerUp={(event) => {
          if (start.current !== null && event.clientX - start.current > SWIPE_PX) dismiss(current.id);
          start.current = null;
        }}
      >
        <div className="toast-title text-sm font-semibold [overflow-wrap:anywhere]">{current.title}</div>
        {current.description && (
          <div className="toast-description mt-1 max-h-48 overflow-y-auto whitespace-pre-wrap text-sm opacity-90 [overflow-wrap:anywhere]">
            {current.description}
          </div>
        )}
        <button
          type="button"
          aria-label="Close"
          className="absolute right-2 top-2 rounded px-1 text-sm opacity-70 hover:opacity-100"
          onClick={() => dismiss(current.id)}
        >
          ×
        </button>
      </div>
    </div>
  );
}
