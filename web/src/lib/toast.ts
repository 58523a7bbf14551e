// Notifications: at most one on screen; a new one replaces it; each closes by itself after
// TOAST_DURATION_MS, or earlier by `dismiss`. Module state, shared by every page.

import { useSyncExternalStore } from "react";

export type ToastVariant = "default" | "destructive";

export interface ToastOptions {
  title: string;
  description?: string;
  variant?: ToastVariant;
}

export interface ToastData {
  id: number;
  title: string;
  description?: string;
  variant: ToastVariant;
}

export const TOAST_DURATION_MS = 5000;

let current: ToastData | null = null;
let timer: ReturnType<typeof setTimeout> | null = null;
let nextId = 1;
const listeners = new Set<() => void>();

function emit(): void {
  for (const listener of listeners) listener();
}

export function toast({ title, description, variant = "default" }: ToastOptions): number {
  if (timer !== null) clearTimeout(timer);
  const id = nextId++;
  current = { id, title, description, variant };
  timer = setTimeout(() => dismiss(id), TOAST_DURATION_MS);
  emit();
  return id;
}

// Closes the toast `id` (or whichever is shown); a toast already replaced stays untouched.
export function dismiss(id?: number): void {
  if (current === null || (id !== undefined && current.id !== id)) return;
  if (timer !== null) clearTimeout(timer);
  timer = null;
  current = null;
  emit();
}

export function currentToast(): ToastData | null {
  return current;
}

export function subscribeToasts(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function useCurrentToast(): ToastData | null {
  return useSyncExternalStore(subscribeToasts, currentToast, () => null);
}
