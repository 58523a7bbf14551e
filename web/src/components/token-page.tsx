"use client";

// The API-key page; also the first step of the first-run guide. The text box starts empty
// on every visit, never shows the stored key, and masks what is typed.

import { useState } from "react";
import { Button, Input } from "@/components/ui";
import { saveApiKey } from "@/lib/auth";
import { openUrl, serviceBaseUrl } from "@/lib/bridge";
import { toast } from "@/lib/toast";

// `onSaved` is told of each key that was saved (the guide clears its "apikey is empty").
export function App({ onSaved }: { onSaved?: () => void } = {}) {
  const [key, setKey] = useState("");
  const [saving, setSaving] = useState(false);
  const save = async () => {
    setSaving(true);
    try {
      const outcome = await saveApiKey(key);
      toast(outcome);
      if (outcome.variant === "default") onSaved?.();
    } finally {
      setSaving(false);
    }
  };
  const help = () => {
    openUrl(`${serviceBaseUrl()}/blog/how-to-get-api-key?ref=zelvo-client`).catch(() => {});
  };
  return (
    <div className="flex h-full items-center justify-center p-6" data-page="token">
      <div className="flex w-full max-w-md flex-col gap-3">
        <Input
          type="password"
          spellCheck={false}
          autoComplete="off"
          placeholder="Enter your API Key"
          value={key}
          onChange={(event) => setKey(event.target.value)}
        />
        <a
          href="#"
          className="text-sm text-blue-600 underline dark:text-blue-400"
          onClick={(event) => {
            event.preventDefault();
            help();
          }}
        >
          Don&apos;t have an API key?
        </a>
        <Button onClick={save} disabled={saving}>
          Save API Key
        </Button>
      </div>
    </div>
  );
}
