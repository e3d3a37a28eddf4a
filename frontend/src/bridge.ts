// The page's side of the bridge to the native application.
//
// Calls go out as JSON text through the web view's script message handler `parlen`:
//   {"id": <number>, "cmd": <command name>, "args": <object>}
// and come back, in order, through window.__PARLEN__.receive:
//   {"kind": "reply", "id": <number>, "ok": <bool>, "value": <reply or error>}
//   {"kind": "event", "event": <name>, "payload": <value>}

export interface NativeChannel {
  postMessage(text: string): void;
}

export interface BridgeEvent<T = unknown> {
  event: string;
  payload: T;
}

export type EventHandler<T = unknown> = (event: BridgeEvent<T>) => void;

type Incoming =
  | { kind: "reply"; id: number; ok: boolean; value: unknown }
  | { kind: "event"; event: string; payload: unknown };

export class Bridge {
  private nextId = 1;
  private pending = new Map<number, { resolve: (v: unknown) => void; reject: (e: unknown) => void }>();
  private handlers = new Map<string, Map<number, EventHandler>>();

  constructor(private readonly channel: NativeChannel) {}

  invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
    const id = this.nextId++;
    return new Promise<T>((resolve, reject) => {
      this.pending.set(id, { resolve: resolve as (v: unknown) => void, reject });
      try {
        this.channel.postMessage(JSON.stringify({ id, cmd, args }));
      } catch (error) {
        this.pending.delete(id);
        reject(error);
      }
    });
  }

  // Subscribes to a native event; the returned function ends the subscription.
  async listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<() => Promise<void>> {
    const handlerId = this.nextId++;
    let forEvent = this.handlers.get(event);
    if (!forEvent) {
      forEvent = new Map();
      this.handlers.set(event, forEvent);
    }
    forEvent.set(handlerId, handler as EventHandler);
    await this.invoke("plugin:event|listen", { event, handler: handlerId });
    return async () => {
      this.handlers.get(event)?.delete(handlerId);
      await this.invoke("plugin:event|unlisten", { event, eventId: handlerId });
    };
  }

  emit(event: string, payload: unknown = null): Promise<void> {
    return this.invoke("plugin:event|emit", { event, payload });
  }

  receive(message: Incoming): void {
    if (message.kind === "reply") {
      const waiting = this.pending.get(message.id);
      if (!waiting) return;
      this.pending.delete(message.id);
      if (message.ok) waiting.resolve(message.value);
      else waiting.reject(message.value);
      return;
    }
    const forEvent = this.handlers.get(message.event);
    if (!forEvent) return;
    for (const handler of [...forEvent.values()]) handler({ event: message.event, payload: message.payload });
  }
}

interface ParlenWindow {
  webkit?: { messageHandlers?: { parlen?: NativeChannel } };
  __PARLEN__?: Bridge;
}

// The bridge of this page, created on first use over the web view's message handler.
export function bridge(): Bridge {
  const host = globalThis as unknown as ParlenWindow;
  if (!host.__PARLEN__) {
    const channel = host.webkit?.messageHandlers?.parlen;
    if (!channel) throw new Error("not running inside the Parlen web view");
    host.__PARLEN__ = new Bridge(channel);
  }
  return host.__PARLEN__;
}

export const invoke = <T = unknown>(cmd: string, args?: Record<string, unknown>) => bridge().invoke<T>(cmd, args);
export const listen = <T = unknown>(event: string, handler: EventHandler<T>) => bridge().listen<T>(event, handler);

// Writes one line into the application's log (levels: 1 trace … 5 error).
export function log(level: number, message: string): Promise<void> {
  return invoke("plugin:log|log", { level, message });
}
