// The line the main page reports once a command's reply came back.
export function bridgeCheckLine(command: string, reply: unknown): string {
  return `page bridge reply ${command}=${JSON.stringify(reply)}`;
}

// A record of the signal thread itself (not a page's echo of one, which would loop).
const SIGNAL_RECORD = /^\[[^\]]+\]\[[^\]]+\]\[[A-Z]+\]\[parlen_app_lib::signal_handle\] Received SIGUSR[12]$/;

export function isSignalRecord(message: string): boolean {
  return SIGNAL_RECORD.test(message);
}
