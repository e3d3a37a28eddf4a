// A start-up proof that the bridge works both ways, written into the application's log: a
// command's reply, and an event sent from a worker thread (the signal thread's log record).
import { listen, log } from "../bridge";
import { runBridgeCheck } from "./bridgeCheck";
import { invokeValue } from "../lib/native";
import { bridgeCheckLine, isSignalRecord } from "./status";

export function runBridgeSelfCheck(): void {
  void (async () => {
    // Subscribed before the reply line is written: whoever waits for that line may send the
    // signal at once.
    await listen<{ message: string; level: number }>("log://log", ({ payload }) => {
      // Records the page itself forwarded are skipped, so the answer does not echo forever.
      if (!isSignalRecord(payload.message)) return;
      void log(3, `page received event: ${payload.message}`);
    });
    const portable = await invokeValue<boolean>("is_portable");
    await log(3, bridgeCheckLine("is_portable", portable));
    await runBridgeCheck().catch((error) => log(5, `bridge check failed: ${String(error)}`));
  })().catch((error) => console.error("Bridge self-check failed:", error));
}
