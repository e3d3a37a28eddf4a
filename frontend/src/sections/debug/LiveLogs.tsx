// A live view of the application's log records, batched every 250 ms.
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { Button, SettingRow } from "../../components/ui";
import { listenEvent } from "../../lib/native";
import { clockTime, copyText, FLUSH_INTERVAL_MS, flush, keepLast, levelLook, nearBottom, shownMessage, type LogLine } from "./logLines";

export function LiveLogs() {
  const { t } = useTranslation();
  const [lines, setLines] = useState<LogLine[]>([]);
  const [paused, setPaused] = useState(false);
  const [copied, setCopied] = useState(false);
  const pending = useRef<LogLine[]>([]);
  const nextId = useRef(0);
  const stick = useRef(true);
  const area = useRef<HTMLDivElement>(null);

  useEffect(
    () =>
      listenEvent<{ level: number; message: string }>("log://log", (record) => {
        pending.current = keepLast([
          ...pending.current,
          { id: nextId.current++, level: record.level, message: shownMessage(record.message), time: new Date() },
        ]);
      }),
    [],
  );

  useEffect(() => {
    if (paused) return;
    const timer = setInterval(() => {
      if (pending.current.length === 0) return;
      const batch = pending.current;
      pending.current = [];
      setLines((shown) => flush(shown, batch));
    }, FLUSH_INTERVAL_MS);
    return () => clearInterval(timer);
  }, [paused]);

  useEffect(() => {
    if (stick.current && area.current) area.current.scrollTop = area.current.scrollHeight;
  }, [lines]);

  useEffect(() => {
    if (!copied) return;
    const timer = setTimeout(() => setCopied(false), 1500);
    return () => clearTimeout(timer);
  }, [copied]);

  const copy = async () => {
    try {
      await navigator.clipboard.writeText(copyText(lines));
      setCopied(true);
    } catch (error) {
      console.error("Failed to copy logs:", error);
    }
  };
  const clear = () => {
    pending.current = [];
    setLines([]);
    stick.current = true;
  };

  return (
    <SettingRow title={t("settings.debug.liveLogs.title")} description={t("settings.debug.liveLogs.description")} layout="stacked" grouped>
      <div className="flex flex-col gap-2">
        <div className="flex items-center justify-between text-xs">
          <div className="flex items-center gap-1.5">
            <span className={`h-2 w-2 rounded-full ${paused ? "bg-mid-gray" : "animate-pulse bg-green-500"}`} />
            <span>{paused ? t("settings.debug.liveLogs.paused") : t("settings.debug.liveLogs.live")}</span>
            <span>·</span>
            <span data-testid="log-count">{t("settings.debug.liveLogs.lines", { count: lines.length })}</span>
          </div>
          <div className="flex gap-1">
            <Button variant="secondary" size="sm" onClick={() => setPaused((p) => !p)}>
              {paused ? t("settings.debug.liveLogs.resume") : t("settings.debug.liveLogs.pause")}
            </Button>
            <Button variant="secondary" size="sm" disabled={lines.length === 0} onClick={() => void copy()}>
              {copied ? t("settings.debug.liveLogs.copied") : t("settings.debug.liveLogs.copy")}
            </Button>
            <Button variant="secondary" size="sm" disabled={lines.length === 0} onClick={clear}>
              {t("common.clear")}
            </Button>
          </div>
        </div>
        <div
          ref={area}
          role="log"
          tabIndex={0}
          aria-label={t("settings.debug.liveLogs.title")}
          onScroll={(event) => {
            const el = event.currentTarget;
            stick.current = nearBottom(el.scrollHeight, el.scrollTop, el.clientHeight);
          }}
          className="h-72 overflow-y-auto rounded-md border border-mid-gray/20 bg-[var(--color-log-surface)] p-2 font-mono text-xs select-text"
        >
          {lines.length === 0 ? (
            <p className="text-text/70">{t("settings.debug.liveLogs.waiting")}</p>
          ) : (
            lines.map((line) => {
              const look = levelLook(line.level);
              return (
                <div key={line.id} className="flex gap-2">
                  <span className="shrink-0 text-muted">{clockTime(line.time)}</span>
                  <span className={`w-14 shrink-0 ${look.tagClass}`}>{look.tag}</span>
                  <span className={`break-words whitespace-pre-wrap ${look.textClass}`}>{line.message}</span>
                </div>
              );
            })
          )}
        </div>
      </div>
    </SettingRow>
  );
}
