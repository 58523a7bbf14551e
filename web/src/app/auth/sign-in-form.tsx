"use client";

import { Github, Loader2 } from "lucide-react";
import { useEffect, useRef, useState, type FormEvent } from "react";
import { Button, Input } from "@/components/ui";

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

  return (
    <div className="grid gap-6">
      <form onSubmit={submit}>
        <div className="grid gap-2">
          <label className="sr-only" htmlFor="email">
            Email
          </label>
          <Input
            id="email"
            type="email"
            placeholder="name@example.com"
            autoCapitalize="none"
            autoComplete="email"
            autoCorrect="off"
            disabled={busy}
            className="disabled:opacity-50"
          />
          <Button type="submit" disabled={busy}>
            {busy && <Loader2 className="h-4 w-4 animate-spin" aria-hidden />}
            Sign In with Email
          </Button>
        </div>
      </form>
      <div className="relative">
        <div className="absolute inset-0 flex items-center">
          <span className="w-full border-t border-border" />
        </div>
        <div className="relative flex justify-center text-xs uppercase">
          <span className="bg-background px-2 text-zinc-500 dark:text-zinc-400">Or continue with</span>
        </div>
      </div>
      <Button variant="outline" disabled={busy}>
        {busy ? <Loader2 className="h-4 w-4 animate-spin" aria-hidden /> : <Github className="h-4 w-4" aria-hidden />}
        GitHub
      </Button>
    </div>
  );
}
