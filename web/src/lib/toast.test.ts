import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { currentToast, dismiss, toast, TOAST_DURATION_MS } from "@/lib/toast";

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  dismiss();
  vi.useRealTimers();
});

it("shows one toast at a time: a new one replaces the one on screen", () => {
  toast({ title: "first" });
  toast({ title: "second", description: "more", variant: "destructive" });
  expect(currentToast()).toMatchObject({ title: "second", description: "more", variant: "destructive" });
});

it("closes a toast after 5000 ms, counted from its own start", () => {
  expect(TOAST_DURATION_MS).toBe(5000);
  toast({ title: "first" });
  vi.advanceTimersByTime(3000);
  toast({ title: "second" });
  vi.advanceTimersByTime(2500);
  expect(currentToast()?.title).toBe("second");
  vi.advanceTimersByTime(2499);
  expect(currentToast()?.title).toBe("second");
  vi.advanceTimersByTime(1);
  expect(currentToast()).toBeNull();
});

it("a replaced toast's close leaves its successor on screen", () => {
  const first = toast({ title: "first" });
  toast({ title: "second" });
  dismiss(first);
  expect(currentToast()?.title).toBe("second");
});
