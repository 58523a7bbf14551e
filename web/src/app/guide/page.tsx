"use client";

import { useRouter } from "next/navigation";
import { useEffect, useState } from "react";
import { getApikey } from "@/lib/auth";
import { checkStep, proceedErrorText, stepHeading } from "@/lib/guide";
import { guide } from "@/lib/guide-store";
import { getAll } from "@/lib/imgdir";
import { toast } from "@/lib/toast";
import { App as TokenPage } from "@/components/token-page";
import { ImgdirPage } from "@/components/imgdir-page";

function StepContent({ step }: { step: unknown }) {
  const router = useRouter();
  switch (step) {
    case "auth":
      return <TokenPage />;
    case "imgdir":
      return <ImgdirPage />;
    case "finished":
      return (
        <button
          onClick={() => router.push("/search")}
          className="h-10 w-full rounded-md bg-zinc-900 text-sm font-medium text-white dark:bg-zinc-100 dark:text-zinc-900"
        >
          Start Searching
        </button>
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
      <div className="rounded-lg border border-zinc-200 p-6 dark:border-zinc-800">
        <h1 className="text-xl font-semibold">{stepHeading(step)}</h1>
        <p className="text-sm text-zinc-500">Please finish the guide to proceed</p>
      </div>
      <StepContent step={step} />
      {error && <p className="text-sm text-red-500">{error}</p>}
      {step !== "finished" && (
        <button
          onClick={proceed}
          className="h-10 w-1/2 self-center rounded-md bg-zinc-900 text-sm font-medium text-white dark:bg-zinc-100 dark:text-zinc-900"
        >
          Continue
        </button>
      )}
    </div>
  );
}
