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
