// The overlay panel's page: theme and language first, then the card, which waits for events.
import { createRoot } from "react-dom/client";
import "../i18n";
import { commands } from "../lib/native";
import { applyTheme, getStoredTheme, syncThemeFromSettings } from "../lib/theme";
import RecordingOverlay from "./RecordingOverlay";
import "./overlay.css";

applyTheme(getStoredTheme());
void syncThemeFromSettings(commands.getAppSettings);

createRoot(document.getElementById("root")!).render(<RecordingOverlay />);
