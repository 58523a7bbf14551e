"use client";

import { Github, Loader2 } from "lucide-react";
import { useEffect, useRef, useState, type FormEvent } from "react";

// How long the form stays disabled after a submission; nothing is sent meanwhile.
export const SIGN_IN_BUSY_MS = 3000;

export function SignInForm() {
  const [busy, setBusy] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);

  function submit(event: FormEvent) {
    event.preventDefault();
    setBusy(true);
    timer.current = setTimeout(() => setBusy(false), SIGN_IN_BUSY_MS);
  }

  const button =
    "inline-flex h-9 w-full items-center justify-center gap-2 rounded-md px-4 text-sm font-medium disabled:pointer-events-none disabled:opacity-50";
  return (
    <div className="grid gap-6">
      <form onSubmit={submit}>
        <div className="grid gap-2">
          <label className="sr-only" htmlFor="email">
            Email
          </label>
          <input
            id="email"
            type="email"
            placeholder="name@example.com"
            autoCapitalize="none"
            autoComplete="email"
            autoCorrect="off"
            disabled={busy}
            className="h-9 w-full rounded-md border border-zinc-300 bg-transparent px-3 dark:border-zinc-700 text-sm disabled:opacity-50"
          />
          <button type="submit" disabled={busy} className={`${button} bg-zinc-900 text-white dark:bg-zinc-100 dark:text-zinc-900`}>
            {busy && <Loader2 className="h-4 w-4 animate-spin" aria-hidden />}
            Sign In with Email
          </button>
        </div>
      </form>
      <div className="relative">
        <div className="absolute inset-0 flex items-center">
          <span className="w-full border-t border-zinc-300 dark:border-zinc-700" />
        </div>
        <div className="relative flex justify-center text-xs uppercase">
          <span className="bg-[var(--background)] px-2 text-zinc-500 dark:text-zinc-400">Or continue with</span>
        </div>
      </div>
      <button type="button" disabled={busy} className={`${button} border border-zinc-300 dark:border-zinc-700`}>
        {busy ? <Loader2 className="h-4 w-4 animate-spin" aria-hidden /> : <Github className="h-4 w-4" aria-hidden />}
        GitHub
      </button>
    </div>
  );
}
