// How the shortcut recorders name keys, order a recorded combination and show a stored one.
import { currentPlatform } from "../../lib/platform";

const NAMED_CODES: Record<string, string> = {
  ShiftLeft: "shift", ShiftRight: "shift", ControlLeft: "ctrl", ControlRight: "ctrl",
  AltLeft: "option", AltRight: "option", MetaLeft: "command", MetaRight: "command",
  OSLeft: "command", OSRight: "command", CapsLock: "capslock", Tab: "tab", Enter: "enter",
  Space: "space", Backspace: "backspace", Delete: "delete", Escape: "esc", ArrowUp: "up",
  ArrowDown: "down", ArrowLeft: "left", ArrowRight: "right", Home: "home", End: "end",
  PageUp: "pageup", PageDown: "pagedown", Insert: "insert", PrintScreen: "printscreen",
  ScrollLock: "scrolllock", Pause: "pause", ContextMenu: "menu", NumpadMultiply: "numpad *",
  NumpadAdd: "numpad +", NumpadSubtract: "numpad -", NumpadDecimal: "numpad .", NumpadDivide: "numpad /",
  NumLock: "numlock", Semicolon: ";", Equal: "=", Comma: ",", Minus: "-", Period: ".", Slash: "/",
  Backquote: "`", BracketLeft: "[", Backslash: "\\", BracketRight: "]", Quote: "'",
};

const NAMED_KEYS: Record<string, string> = {
  Control: "ctrl", Alt: "option", Shift: "shift", Meta: "command", CapsLock: "capslock",
  ArrowUp: "up", ArrowDown: "down", ArrowLeft: "left", ArrowRight: "right", Escape: "esc", " ": "space",
};

export function keyName(event: Pick<KeyboardEvent, "code" | "key"> & { keyCode?: number }): string {
  const { code, key } = event;
  if (code) {
    if (/^F\d+$/.test(code)) return code.toLowerCase();
    const letter = /^Key([A-Z])$/.exec(code);
    if (letter) return letter[1].toLowerCase();
    const digit = /^Digit(\d)$/.exec(code);
    if (digit) return digit[1];
    const numpad = /^Numpad(\d)$/.exec(code);
    if (numpad) return `numpad ${numpad[1]}`;
    return NAMED_CODES[code] ?? code.toLowerCase();
  }
  if (key) return NAMED_KEYS[key] ?? key.toLowerCase();
  return `unknown-${event.keyCode ?? 0}`;
}

const MODIFIER_NAMES = new Set(["ctrl", "control", "shift", "alt", "option", "meta", "command", "cmd", "super", "win", "windows"]);

export const isModifierName = (name: string) => MODIFIER_NAMES.has(name.toLowerCase());

// Modifiers first, each group in the order the keys were pressed.
export function combinationText(recorded: readonly string[]): string {
  return [...recorded.filter(isModifierName), ...recorded.filter((k) => !isModifierName(k))].join("+");
}

const SPELLED: Record<string, string> = {
  capslock: "Caps Lock", numlock: "Num Lock", pageup: "Page Up", pagedown: "Page Down",
  printscreen: "Print Screen", scrolllock: "Scroll Lock",
};

// What the modifier keys are called on the keyboards of each platform; the stored words
// ("option", "command") stay as they are.
const LINUX_MODIFIERS: Record<string, string> = {
  option: "Alt", opt: "Alt", alt: "Alt", command: "Super", cmd: "Super", meta: "Super", super: "Super",
  win: "Super", windows: "Super", ctrl: "Ctrl", control: "Ctrl",
};

function pretty(part: string, platform: string): string {
  if (part === "fn") return part;
  if (platform !== "macos" && LINUX_MODIFIERS[part]) return LINUX_MODIFIERS[part];
  if (/^f\d+$/.test(part) || part.length === 1) return part.toUpperCase();
  return SPELLED[part] ?? part.replace(/\b\w/g, (c) => c.toUpperCase());
}

export function formatShortcut(text: string, platform: string = currentPlatform()): string {
  if (!text) return "";
  return text
    .split("+")
    .map((raw) => {
      const part = raw.trim();
      if (part.endsWith("_left")) return `Left ${pretty(part.slice(0, -5), platform)}`;
      if (part.endsWith("_right")) return `Right ${pretty(part.slice(0, -6), platform)}`;
      return pretty(part, platform);
    })
    .join(" + ");
}

// The same combination with every sided modifier taken for either side ("ctrl_left+space" is
// "ctrl+space"): pressing Left Ctrl in the recorder usually means either Ctrl.
export function sidelessShortcut(text: string): string {
  return text
    .split("+")
    .map((part) => part.trim().replace(/_(left|right)$/, ""))
    .filter((part, index, parts) => parts.indexOf(part) === index)
    .join("+");
}

export const hasSidedModifier = (text: string) => text.split("+").some((part) => /_(left|right)$/.test(part.trim()));

// The shell back end's recording: keys held now and every key pressed since recording began.
export interface KeyRecording {
  held: string[];
  recorded: string[];
}

export const EMPTY_RECORDING: KeyRecording = { held: [], recorded: [] };

export function pressKey(state: KeyRecording, name: string): KeyRecording {
  if (state.held.includes(name)) return state;
  return {
    held: [...state.held, name],
    recorded: state.recorded.includes(name) ? state.recorded : [...state.recorded, name],
  };
}

// Keys that leave the recorder instead of being recorded, so it cannot swallow the keyboard's
// own navigation: Tab, alone or with Shift, moves the focus on; Escape alone cancels. With
// another modifier held they are recorded as any key is.
export function leavesRecorder(held: readonly string[], name: string): "tab" | "escape" | undefined {
  if (name === "tab" && held.every((key) => key === "shift")) return "tab";
  if (name === "esc" && held.length === 0) return "escape";
  return undefined;
}

// Answers the new state and, once the last key is up, the combination to commit.
export function releaseKey(state: KeyRecording, name: string): { state: KeyRecording; commit?: string } {
  const held = state.held.filter((k) => k !== name);
  const next = { held, recorded: state.recorded };
  if (held.length === 0 && state.recorded.length > 0) return { state: next, commit: combinationText(state.recorded) };
  return { state: next };
}

// The own hook's recording: what the native side reported so far.
export interface HookRecording {
  display: string;
  lastWithKey: string;
  lastModifiersOnly: string;
}

export const EMPTY_HOOK_RECORDING: HookRecording = { display: "", lastWithKey: "", lastModifiersOnly: "" };

export interface HookKeyEvent {
  modifiers: string[];
  key: string | null;
  is_key_down: boolean;
  hotkey_string: string;
}

// The own hook's key press, in the recorder's key names: what leavesRecorder() judges.
export function hookLeavesRecorder(event: HookKeyEvent): "tab" | "escape" | undefined {
  if (!event.is_key_down || !event.key) return undefined;
  const key = event.key.toLowerCase();
  return leavesRecorder(
    event.modifiers.map((modifier) => (modifier.toLowerCase().startsWith("shift") ? "shift" : modifier.toLowerCase())),
    key === "escape" ? "esc" : key,
  );
}

export function hookEvent(state: HookRecording, event: HookKeyEvent): { state: HookRecording; commit?: string } {
  if (event.is_key_down) {
    if (!event.hotkey_string) return { state };
    const next = event.key
      ? { ...state, lastWithKey: event.hotkey_string }
      : { ...state, lastModifiersOnly: event.hotkey_string };
    return { state: { ...next, display: event.hotkey_string } };
  }
  if (event.key) {
    const text = state.lastWithKey || event.hotkey_string;
    return text ? { state, commit: text } : { state };
  }
  if (event.modifiers.length === 0 && !state.lastWithKey && state.lastModifiersOnly) {
    return { state, commit: state.lastModifiersOnly };
  }
  return { state };
}
