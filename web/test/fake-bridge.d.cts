// Types of the in-memory shell of fake-bridge.cjs.
export interface FakeCall {
  command: string;
  args: any;
}
export interface FakeShell {
  calls: FakeCall[];
  commands: Record<string, unknown>;
  stores: Record<string, Record<string, any>>;
  dialog: string | null | { error: unknown };
  http: ((config: any) => Promise<{ status: number; statusText?: string; headers?: [string, string][]; body?: string }>) | null;
  maximized: boolean;
  home: string | null;
  watchers: Map<number, { root: string; channel: number; options: unknown }>;
  listeners: Map<number, { event: string; channel: number }>;
  closed: boolean;
  opened: string[];
  failures: Record<string, unknown>;
  emitFs(root: string, event: unknown): void;
  emitEvent(event: string, payload: unknown): void;
  callsOf(command: string): any[];
  hold(command: string): () => void;
}
export interface FakeConfig {
  os_type?: string;
  separator?: string;
  base_url?: string;
  stores?: Record<string, Record<string, unknown>>;
  dialog?: string | null | { error: unknown };
  commands?: Record<string, unknown>;
  http?: FakeShell["http"];
  failures?: Record<string, unknown>;
  home?: string;
}
export function installFakeShell(config?: FakeConfig): FakeShell;
