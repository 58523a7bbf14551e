// The library page's rows: one per stored picture, as `show_all` returns them.
import type { ZelvoResult } from "@/lib/search";

export interface LibraryRow {
  key: string;
  thumbnail: string;
  name: string;
  description: string;
  indexed: boolean;
  badge: "indexed" | "None Indexed";
  tooltip: string;
}

export function libraryRow(result: ZelvoResult): LibraryRow {
  return {
    key: result.path,
    thumbnail: result.thumbnail,
    name: result.name,
    description: result.desc || "No description",
    indexed: result.idxed,
    badge: result.idxed ? "indexed" : "None Indexed",
    tooltip: result.path,
  };
}
