// How the session's system-wide shortcuts work (X key grabs, the desktop portal, or none), kept
// current by the native side's notices: under the portal the desktop assigns the triggers and
// the user may change them in its settings at any time.
import { useEffect, useState } from "react";
import { commands, listenEvent } from "../../lib/native";
import type { ShortcutServiceStatus } from "../../lib/types";

// Null until known, and where the native side has no such command: the pages then behave as
// in an X11 session.
export function useShortcutService(): ShortcutServiceStatus | null {
  const [status, setStatus] = useState<ShortcutServiceStatus | null>(null);
  useEffect(() => {
    let live = true;
    commands
      .getShortcutServiceStatus()
      .then((answer) => {
        if (live) setStatus(answer);
      })
      .catch(() => {});
    const unlisten = listenEvent<ShortcutServiceStatus>("shortcut-service-changed", (answer) => {
      if (live) setStatus(answer);
    });
    return () => {
      live = false;
      unlisten();
    };
  }, []);
  return status;
}

// The command line that does what a binding does, for the desktop's own shortcut settings.
export function commandLineFor(status: ShortcutServiceStatus, id: string): string | undefined {
  return status.commands.find((line) => line.id === id)?.command;
}

// The translation key of the help that says where this desktop binds the commands.
export function bindingHelpKey(status: ShortcutServiceStatus): string {
  switch (status.desktop) {
    case "sway":
    case "wlroots":
    case "gnome":
      return `settings.general.shortcut.noPortal.${status.desktop}`;
    default:
      return "settings.general.shortcut.noPortal.description";
  }
}

const SWAY_MODIFIERS: Record<string, string> = {
  ctrl: "Ctrl", control: "Ctrl", shift: "Shift", alt: "Alt", option: "Alt",
  super: "Mod4", command: "Mod4", cmd: "Mod4", meta: "Mod4", win: "Mod4", windows: "Mod4",
};
// Stored key names that are not the X keysym sway reads.
const SWAY_KEYS: Record<string, string> = {
  esc: "Escape", escape: "Escape", enter: "Return", return: "Return", tab: "Tab", backspace: "BackSpace",
  delete: "Delete", insert: "Insert", home: "Home", end: "End", pageup: "Page_Up", pagedown: "Page_Down",
  up: "Up", down: "Down", left: "Left", right: "Right", capslock: "Caps_Lock", menu: "Menu",
  printscreen: "Print", scrolllock: "Scroll_Lock", pause: "Pause", numlock: "Num_Lock",
};

// A stored shortcut ("ctrl+alt+space") in sway's key syntax ("Ctrl+Alt+space"). A key alone is
// given Ctrl+Alt, since a key bound bare in sway no longer reaches any application.
export function swayKeys(shortcut: string): string {
  const parts = shortcut.split("+").map((p) => p.trim().toLowerCase().replace(/_(left|right)$/, "")).filter(Boolean);
  const modifiers: string[] = [];
  const keys: string[] = [];
  for (const part of parts) {
    const modifier = SWAY_MODIFIERS[part];
    if (modifier) {
      if (!modifiers.includes(modifier)) modifiers.push(modifier);
    } else if (/^f\d+$/.test(part)) {
      keys.push(part.toUpperCase());
    } else {
      keys.push(SWAY_KEYS[part] ?? part);
    }
  }
  if (modifiers.length === 0) modifiers.push("Ctrl", "Alt");
  return [...modifiers, ...keys].join("+");
}

// What the help shows for each command: the line to paste into sway's configuration, or the
// command itself for the desktops whose settings take a command.
export function bindingLine(status: ShortcutServiceStatus, command: string, shortcut: string | undefined): string {
  if (status.desktop !== "sway" || !shortcut) return command;
  return `bindsym ${swayKeys(shortcut)} exec ${command}`;
}
