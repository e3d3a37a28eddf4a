// The main window's page. The translations are set up by their import, before anything else.
import "./i18n";
import { createRoot } from "react-dom/client";
import App from "./app/App";
import { forwardConsole } from "./lib/consoleForwarding";
import { commands, shell } from "./lib/native";
import { applyTheme, getStoredTheme, syncThemeFromSettings } from "./lib/theme";
import { useModelStore } from "./stores/modelStore";
import "./styles/main.css";

async function start(): Promise<void> {
  const platform = await shell.osPlatform().catch(() => "linux");
  document.documentElement.setAttribute("data-platform", platform);
  forwardConsole((level, message) => shell.log(level, message));
  applyTheme(getStoredTheme());
  void syncThemeFromSettings(commands.getAppSettings);
  void useModelStore.getState().initialize();
  createRoot(document.getElementById("root")!).render(<App platform={platform} />);
  // The desktop tests open the page as "/?bridge-check" to have it prove the bridge in the log;
  // the check writes a setting and a store file, so a user's start never loads it.
  if (new URLSearchParams(window.location.search).has("bridge-check")) {
    void import("./testing/selfCheck").then(({ runBridgeSelfCheck }) => runBridgeSelfCheck());
  }
}

void start();
