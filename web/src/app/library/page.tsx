"use client";

import Link from "next/link";
import { useEffect, useState } from "react";
import { assetUrl, invoke } from "@/lib/bridge";
import { errorMessage } from "@/lib/errors";
import { toast } from "@/lib/toast";
import { libraryRow, type LibraryRow } from "@/lib/library";
import type { ZelvoResult } from "@/lib/search";

// Every stored picture with its index state; loaded once each time the page is shown.
export default function ImagesPage() {
  const [rows, setRows] = useState<LibraryRow[]>([]);

  useEffect(() => {
    let shown = true;
    invoke<ZelvoResult[]>("show_all", {})
      .then((answer) => shown && setRows(answer.map(libraryRow)))
      .catch((failure: unknown) =>
        toast({ title: "error", description: errorMessage(failure), variant: "destructive" }),
      );
    return () => {
      shown = false;
    };
  }, []);

  return (
    <div className="px-6 py-4">
      <h1 className="mb-4 text-2xl font-semibold">Image Library</h1>
      {rows.length === 0 ? (
        <div className="py-20 text-center" data-testid="empty-state">
          <p className="text-zinc-500 dark:text-zinc-400">No Content</p>
          <p className="mt-2 text-sm text-zinc-500 dark:text-zinc-400">
            Pictures appear here once a folder is added on the{" "}
            <Link href="/imgdir" className="underline">
              Directory
            </Link>{" "}
            page and indexed.
          </p>
        </div>
      ) : (
        <ul className="divide-y divide-border">
          {rows.map((row) => (
            <li key={row.key} title={row.tooltip} className="flex items-center gap-3 py-2">
              <img src={assetUrl(row.thumbnail)} alt={row.name} width={48} height={48} className="thumb-backdrop h-12 w-12 rounded object-cover" />
              <div className="min-w-0 flex-1">
                <p className="truncate font-medium">{row.name}</p>
                <p className="truncate text-sm text-zinc-500 dark:text-zinc-400">{row.description}</p>
              </div>
              <span
                className={`rounded-full px-2 py-0.5 text-xs font-medium text-white ${
                  row.indexed ? "bg-green-600" : "bg-yellow-500"
                }`}
              >
                {row.badge}
              </span>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
