// The first-run guide: the step the user has reached, kept under `current` in "Guide.json",
// and the check that decides whether "Continue" may advance it.

import { errorMessage } from "@/lib/errors";

export type GuideStep = "auth" | "imgdir" | "finished";

// What the guide needs of a settings store file. `get` yields undefined for a missing key.
export interface GuideStore {
  get(key: string): Promise<unknown>;
  set(key: string, value: unknown): Promise<void>;
  save(): Promise<void>;
}

export const GUIDE_FILE = "Guide.json";
const CURRENT_KEY = "current";

export interface StepInfo {
  order: number;
  title: string;
}

export const GUIDE_STEPS: Readonly<Record<GuideStep, StepInfo>> = {
  auth: { order: 1, title: "Add your apikey" },
  imgdir: { order: 2, title: "Add your image directory" },
  finished: { order: 3, title: "All done!" },
};

const FOLLOWING: Readonly<Record<GuideStep, GuideStep>> = {
  auth: "imgdir",
  imgdir: "finished",
  finished: "finished",
};

export function isGuideStep(value: unknown): value is GuideStep {
  return typeof value === "string" && Object.prototype.hasOwnProperty.call(GUIDE_STEPS, value);
}

// "1.Guide - Add your apikey". A step value edited by hand has neither order nor title.
export function stepHeading(step: unknown): string {
  const info = isGuideStep(step) ? GUIDE_STEPS[step] : undefined;
  return `${info?.order ?? ""}.Guide - ${info?.title ?? ""}`;
}

export interface Guide {
  get(): Promise<unknown>;
  isFinished(): Promise<boolean>;
  next(): Promise<GuideStep | undefined>;
}

// `open` yields the store file; it is called on every use, so the caller decides whether
// the file is opened once (the bridge keeps one handle per file).
export function createGuide(open: () => Promise<GuideStore>): Guide {
  const get = async () => (await open()).get(CURRENT_KEY);
  return {
    get,
    isFinished: async () => (await get()) === "finished",
    async next() {
      const store = await open();
      const current = await store.get(CURRENT_KEY);
      let step: GuideStep;
      if (current === undefined || current === null) step = "auth";
      else if (isGuideStep(current)) step = FOLLOWING[current];
      else return undefined;
      if (step === current) return step;
      // The store saves in the order of the calls; the page does not wait for the disk.
      store.set(CURRENT_KEY, step).catch(() => undefined);
      store.save().catch(() => undefined);
      return step;
    },
  };
}

export interface StepChecks {
  getApikey(): Promise<unknown>;
  getImgdirs(): Promise<readonly unknown[]>;
}

// The outcome of "Continue" on a step: whether it may advance, and the error text shown
// when it may not ("" for a step that has nothing to check).
export async function checkStep(
  step: unknown,
  checks: StepChecks,
): Promise<{ pass: boolean; error: string }> {
  switch (step) {
    case "auth": {
      const key = await checks.getApikey();
      return key === undefined || key === null
        ? { pass: false, error: "apikey is empty" }
        : { pass: true, error: "" };
    }
    case "imgdir":
      return (await checks.getImgdirs()).length > 0
        ? { pass: true, error: "" }
        : { pass: false, error: "image dirs is empty" };
    default:
      return { pass: false, error: "" };
  }
}

// The description of the "Error" notification when advancing fails on the way.
export function proceedErrorText(error: unknown): string {
  return errorMessage(error) ?? "Failed to proceed";
}
