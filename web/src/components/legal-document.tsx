"use client";

import Link from "next/link";
import { useSearchParams } from "next/navigation";
import { Suspense } from "react";

export interface LegalSection {
  heading: string;
  text?: string;
  items?: readonly string[];
}

// The link back to the sign-in page, shown when the page was opened from it.
function BackToAuth() {
  const from = useSearchParams().get("from");
  if (from !== "auth") return null;
  return (
    <Link href="/auth" className="mb-4 inline-block text-sm text-zinc-500 dark:text-zinc-400 hover:underline">
      ← Back to Auth
    </Link>
  );
}

export function LegalDocument({ title, sections }: { title: string; sections: readonly LegalSection[] }) {
  return (
    <div className="mx-auto max-w-3xl px-6 py-8">
      {/* The query is only known in the browser; the exported page renders without it. */}
      <Suspense fallback={null}>
        <BackToAuth />
      </Suspense>
      <h1 className="mb-6 text-3xl font-bold">{title}</h1>
      {sections.map((section) => (
        <section key={section.heading} className="mb-6">
          <h2 className="mb-2 text-xl font-semibold">{section.heading}</h2>
          {section.text && <p className="leading-7">{section.text}</p>}
          {section.items && (
            <ul className="ml-6 mt-2 list-disc leading-7">
              {section.items.map((item) => (
                <li key={item}>{item}</li>
              ))}
            </ul>
          )}
        </section>
      ))}
    </div>
  );
}
