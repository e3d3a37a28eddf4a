// The pages' one door to the native side: commands by name, event subscriptions and the
// shell's own services. Everything else in the pages calls through here. The commands are the
// wrappers the build generates from the native command registry, so a name or an argument the
// registry does not declare cannot be called.
import { invoke as bridgeInvoke, listen as bridgeListen } from "../bridge";
import { nativeCommands } from "@generated/bindings";
import type { UpdateInfo } from "./types";

export type Result<T> = { status: "ok"; data: T } | { status: "error"; error: string };
export type Unlisten = () => void;

// Calls a command whose answer is a value or nothing; a refusal is thrown.
export function invokeValue<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  return bridgeInvoke<T>(command, args);
}

// Calls a command whose answer is the value or an error text. A failure of the bridge itself
// (an Error of this page) is thrown again; any answer of the native side becomes an error result.
export async function invokeOutcome<T>(command: string, args: Record<string, unknown> = {}): Promise<Result<T>> {
  try {
    return { status: "ok", data: await bridgeInvoke<T>(command, args) };
  } catch (error) {
    if (error instanceof Error) throw error;
    return { status: "error", error: typeof error === "string" ? error : JSON.stringify(error) };
  }
}

// Subscribes to a native event. The returned function may be called at once, even before the
// subscription is established: it then releases the subscription as soon as it exists.
export function listenEvent<T>(event: string, handler: (payload: T) => void): Unlisten {
  let released = false;
  let release: (() => Promise<void>) | null = null;
  bridgeListen<T>(event, ({ payload }) => {
    if (!released) handler(payload);
  })
    .then((unlisten) => {
      release = unlisten;
      if (released) void unlisten().catch(() => {});
    })
    .catch((error) => console.warn(`Failed to listen to ${event}:`, error));
  return () => {
    if (released) return;
    released = true;
    if (release) void release().catch(() => {});
  };
}

export const commands = nativeCommands;

// Services of the desktop shell.
export const shell = {
  log: (level: number, message: string) => invokeValue<null>("plugin:log|log", { level, message }),
  appVersion: () => invokeValue<string>("plugin:app|version"),
  osPlatform: () => invokeValue<string>("plugin:os|platform"),
  osLocale: () => invokeValue<string | null>("plugin:os|locale"),
  checkAccessibilityPermission: () => invokeValue<boolean>("plugin:macos-permissions|check_accessibility_permission"),
  requestAccessibilityPermission: () =>
    invokeValue<null>("plugin:macos-permissions|request_accessibility_permission"),
  checkMicrophonePermission: () => invokeValue<boolean>("plugin:macos-permissions|check_microphone_permission"),
  requestMicrophonePermission: () => invokeValue<null>("plugin:macos-permissions|request_microphone_permission"),
  osArch: () => invokeValue<string>("plugin:os|arch"),
  openUrl: (url: string) => invokeValue<null>("plugin:opener|open_url", { url }),
  restart: () => invokeValue<null>("plugin:process|restart"),
  // Answers the update the release manifest offers, or null when the running version is current.
  checkForUpdate: () => invokeValue<UpdateInfo | null>("plugin:updater|check"),
  // Progress messages ({event: "Started" | "Progress" | "Finished", data}) arrive as the event named
  // by `onEvent`, which the caller subscribes to before the call; the call answers once installed.
  downloadAndInstall: (update: UpdateInfo, onEvent: string) =>
    invokeValue<null>("plugin:updater|download_and_install", { rid: update.rid ?? null, onEvent }),
  // A yes/no question in a native dialog; answers whether the user said yes.
  ask: (message: string, options: { title: string; kind: "info" | "warning" | "error" }) =>
    invokeValue<boolean>("plugin:dialog|ask", { message, title: options.title, kind: options.kind }),
  // A file's bytes; the native side reads only inside the folders the page may read.
  readFile: async (path: string) => new Uint8Array(await invokeValue<number[] | ArrayBuffer>("plugin:fs|read_file", { path })),
};
