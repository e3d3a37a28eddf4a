// Copies the page's console messages into the application's log, so page failures end up
// beside the native ones. The console keeps writing as before.

type Level = 3 | 4 | 5;

export function formatLogArguments(args: unknown[]): string {
  return args
    .map((arg) => {
      if (typeof arg === "string") return arg;
      if (arg instanceof Error) return arg.stack ?? `${arg.name}: ${arg.message}`;
      try {
        const text = JSON.stringify(arg);
        return text === undefined ? String(arg) : text;
      } catch {
        return String(arg);
      }
    })
    .join(" ");
}

export function forwardConsole(send: (level: Level, message: string) => Promise<unknown>, target: Console = console): void {
  const wrap = (name: "log" | "warn" | "error", level: Level) => {
    const original = target[name].bind(target);
    target[name] = (...args: unknown[]) => {
      original(...args);
      void send(level, formatLogArguments(args)).catch(() => {});
    };
  };
  wrap("log", 3);
  wrap("warn", 4);
  wrap("error", 5);
}
