"use client";

import { usePathname, useRouter } from "next/navigation";
import { useEffect } from "react";
import { guide } from "@/lib/guide-store";

// Sends the user to the guide as long as it is not finished. Draws nothing. Inside the
// guide itself (its folder step embeds the folders page) there is nowhere to send them.
export function CheckGuide() {
  const router = useRouter();
  const pathname = usePathname();
  useEffect(() => {
    if (pathname === "/guide") return;
    let shown = true;
    guide.isFinished().then(
      (finished) => shown && !finished && router.push("/guide"),
      () => undefined,
    );
    return () => {
      shown = false;
    };
  }, [router, pathname]);
  return null;
}
