"use client";

import { useRouter } from "next/navigation";
import { useEffect } from "react";
import { guide } from "@/lib/guide-store";

// Sends the user to the guide as long as it is not finished. Draws nothing.
export function CheckGuide() {
  const router = useRouter();
  useEffect(() => {
    let shown = true;
    guide.isFinished().then(
      (finished) => shown && !finished && router.push("/guide"),
      () => undefined,
    );
    return () => {
      shown = false;
    };
  }, [router]);
  return null;
}
