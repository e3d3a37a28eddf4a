// The overlay panel's page: theme and language first, then the card, which waits for events.
import { createRoot } from "react-dom/client";
import "../i18n";
import { forwardConsole } from "../lib/consoleForwarding";
import { commands, shell } from "../lib/native";
import { applyTheme, getStoredTheme, syncThemeFromSettings } from "../lib/theme";
import RecordingOverlay from "./RecordingOverlay";
import "./overlay.css";

// Warnings of the shared routines reach the application's log from this page too.
forwardConsole((level, message) => shell.log(level, message));
applyTheme(getStoredTheme());
void syncThemeFromSettings(commands.getAppSettings);

createRoot(document.getElementById("root")!).render(<RecordingOverlay />);
