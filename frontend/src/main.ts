// The main window's page: for now it shows the application's version and proves the bridge
// both ways — a command's reply and the events the native side sends.
import { invoke, listen, log } from "./bridge";
import { runBridgeCheck } from "./bridge_check";
import { bridgeCheckLine, isSignalRecord } from "./status";

const root = document.getElementById("root")!;
root.innerHTML = `
  <h1>Parlen</h1>
  <p id="version"></p>
  <p id="reply"></p>
  <p id="event">No event yet.</p>`;

async function start(): Promise<void> {
  const version = await invoke<string>("plugin:app|version");
  document.getElementById("version")!.textContent = `Version ${version}`;

  const portable = await invoke<boolean>("is_portable");
  const line = bridgeCheckLine("is_portable", portable);
  document.getElementById("reply")!.textContent = line;
  await log(3, line);

  await listen<{ message: string; level: number }>("log://log", ({ payload }) => {
    // Signals are read on a thread of their own: their records prove that events from
    // worker threads reach the page.
    if (!isSignalRecord(payload.message)) return;
    document.getElementById("event")!.textContent = payload.message;
    void log(3, `page received event: ${payload.message}`);
  });

  await runBridgeCheck().catch((error) => log(5, `bridge check failed: ${String(error)}`));
}

start().catch((error) => {
  document.getElementById("reply")!.textContent = `Bridge failed: ${String(error)}`;
});
