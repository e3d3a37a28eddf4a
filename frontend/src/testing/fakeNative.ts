// A stand-in for the native side of the bridge: commands answer from handlers the test sets,
// every call is recorded, and the test sends events as the native side would.
import { Bridge } from "../bridge";

export type Handler = (args: Record<string, unknown>) => unknown;

// Thrown by a handler to make the call fail with that value, as a native refusal does.
export class Refusal {
  constructor(readonly value: unknown) {}
}

export interface FakeNative {
  calls: { cmd: string; args: Record<string, unknown> }[];
  handle: (cmd: string, handler: Handler) => void;
  emit: (event: string, payload?: unknown) => void;
  callsOf: (cmd: string) => Record<string, unknown>[];
}

export function installFakeNative(handlers: Record<string, Handler> = {}): FakeNative {
  const table = new Map<string, Handler>(Object.entries(handlers));
  const calls: FakeNative["calls"] = [];
  let bridge: Bridge;
  const channel = {
    postMessage(text: string) {
      const { id, cmd, args } = JSON.parse(text) as { id: number; cmd: string; args: Record<string, unknown> };
      calls.push({ cmd, args });
      queueMicrotask(() => {
        const handler = table.get(cmd);
        if (cmd.startsWith("plugin:event|")) return bridge.receive({ kind: "reply", id, ok: true, value: null });
        if (!handler) return bridge.receive({ kind: "reply", id, ok: false, value: `Command ${cmd} not found` });
        try {
          bridge.receive({ kind: "reply", id, ok: true, value: handler(args) ?? null });
        } catch (error) {
          bridge.receive({ kind: "reply", id, ok: false, value: error instanceof Refusal ? error.value : String(error) });
        }
      });
    },
  };
  bridge = new Bridge(channel);
  (globalThis as unknown as { __PARLEN__: Bridge }).__PARLEN__ = bridge;
  return {
    calls,
    handle: (cmd, handler) => table.set(cmd, handler),
    emit: (event, payload = null) => bridge.receive({ kind: "event", event, payload }),
    callsOf: (cmd) => calls.filter((c) => c.cmd === cmd).map((c) => c.args),
  };
}

// Lets every queued reply and the work it triggers run.
export async function settle(rounds = 10): Promise<void> {
  for (let i = 0; i < rounds; i++) await new Promise((resolve) => setTimeout(resolve, 0));
}

// What the main layout asks for at start besides the settings, answered as on a quiet desktop:
// no custom sounds, update checks free, no secure input, and every API key in the keyring.
export const quietDesktopAnswers: Record<string, Handler> = {
  get_default_settings: () => ({ bindings: {} }),
  get_api_key_storage_notices: () => ({}),
  is_update_checks_locked: () => false,
  check_custom_sounds: () => ({ start: false, stop: false }),
  get_secure_input_status: () => ({
    enabled: false, sustained: false, culprit_pid: null, culprit_name: null, fallback_active: false,
    covered_bindings: [], degraded_bindings: [], uncovered_bindings: [], recorder_blocked: false,
  }),
};
