// The guide over the shell's settings store file "Guide.json".
import { store } from "@/lib/bridge";
import { createGuide, GUIDE_FILE } from "@/lib/guide";

export const guide = createGuide(async () => store(GUIDE_FILE));
