"use client";

import { useRouter } from "next/navigation";
import { useEffect, useState } from "react";
import { getApikey } from "@/lib/auth";
import { checkStep, proceedErrorText, stepHeading } from "@/lib/guide";
import { guide } from "@/lib/guide-store";
import { getAll } from "@/lib/imgdir";
import { toast } from "@/lib/toast";
import { Button } from "@/components/ui";
import { App as TokenPage } from "@/components/token-page";
import { ImgdirPage } from "@/components/imgdir-page";

function StepContent({ step, onKeySaved }: { step: unknown; onKeySaved: () => void }) {
  const router = useRouter();
  switch (step) {
    case "auth":
      return <TokenPage onSaved={onKeySaved} />;
    case "imgdir":
      return <ImgdirPage />;
    case "finished":
      return (
        <Button onClick={() => router.push("/search")} className="w-full">
          Start Searching
        </Button>
      );
    default:
      return null;
  }
}

// Leads a new user to an API key and a first image folder.
export default function GuidePage() {
  const [step, setStep] = useState<unknown>("auth");
  const [error, setError] = useState("");

  useEffect(() => {
    let shown = true;
    (async () => {
      const stored = await guide.get();
      const known = stored === undefined || stored === null ? await guide.next() : stored;
      if (shown) setStep(known);
    })().catch(() => undefined);
    return () => {
      shown = false;
    };
  }, []);

  async function proceed() {
    try {
      setError("");
      const outcome = await checkStep(step, { getApikey, getImgdirs: getAll });
      setError(outcome.error);
      if (outcome.pass) setStep(await guide.next());
    } catch (failure) {
      toast({ title: "Error", description: proceedErrorText(failure), variant: "destructive" });
    }
  }

  return (
    <div className="mx-auto flex max-w-3xl flex-col gap-4 px-6 py-6">
      <div className="rounded-lg border border-border p-6">
        <h1 className="text-xl font-semibold">{stepHeading(step)}</h1>
        <p className="text-sm text-zinc-500">Please finish the guide to proceed</p>
      </div>
      <StepContent step={step} onKeySaved={() => setError("")} />
      {error && <p className="text-sm text-red-500">{error}</p>}
      {step !== "finished" && (
        <Button onClick={proceed} className="w-1/2 self-center">
          Continue
        </Button>
      )}
    </div>
  );
}
