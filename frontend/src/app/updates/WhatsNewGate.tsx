// Opens the What's New dialog once after an update, until the user dismisses the note.
import { useEffect, useRef, useState } from "react";
import { shell } from "../../lib/native";
import { useSettings } from "../../stores/settingsStore";
import { selectWhatsNewNote, type ReleaseNote } from "./releaseNotes";
import { WhatsNewDialog } from "./WhatsNewDialog";

// Versions dismissed during this page's life.
const dismissed = new Set<string>();

export function WhatsNewGate() {
  const { settings, isLoading, updateSetting } = useSettings();
  const [note, setNote] = useState<ReleaseNote | null>(null);
  const [running, setRunning] = useState<string>();
  const run = useRef(0);

  useEffect(() => {
    const mine = ++run.current;
    if (isLoading || !settings || settings.show_whats_new_on_update === false) {
      setNote(null);
      return;
    }
    const lastSeen = settings.whats_new_last_seen_version ?? "";
    shell
      .appVersion()
      .then((version) => {
        if (mine !== run.current) return;
        const chosen = selectWhatsNewNote(version, lastSeen);
        setRunning(version);
        setNote(chosen && !dismissed.has(chosen.version) ? chosen : null);
      })
      .catch((error) => console.error("Failed to load release notes:", error));
  }, [settings, isLoading]);

  if (!note) return null;
  const close = () => {
    dismissed.add(note.version);
    setNote(null);
    void updateSetting("whats_new_last_seen_version", note.version);
  };
  return <WhatsNewDialog note={note} version={running} onClose={close} />;
}
