// The History section: the stored dictations newest first, loaded page by page as the list is
// scrolled, with the user's changes applied at once and undone when the native side refuses.
import { FolderOpen } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { toast } from "sonner";
import { commands, listenEvent } from "../../lib/native";
import { openRecordingsFolder } from "../../lib/folderActions";
import type { HistoryEntry, HistoryUpdatePayload } from "../../lib/types";
import { hasText } from "./historyFormat";
import { HistoryRow } from "./HistoryRow";
import { recordingUrl } from "./recordingSource";

export const HISTORY_PAGE_SIZE = 30;

export function HistorySettings() {
  const { t } = useTranslation();
  const [entries, setEntries] = useState<HistoryEntry[]>([]);
  const [loading, setLoading] = useState(true);
  const [more, setMore] = useState(true);
  const [retranscribing, setRetranscribing] = useState<ReadonlySet<number>>(new Set());
  const loadInProgress = useRef(false);
  const marker = useRef<HTMLDivElement>(null);
  const latest = useRef(entries);
  latest.current = entries;

  const loadPage = useCallback(async (cursor?: number) => {
    if (cursor !== undefined && loadInProgress.current) return;
    loadInProgress.current = true;
    if (cursor === undefined) setLoading(true);
    try {
      const result = await commands.getHistoryEntries(cursor ?? null, HISTORY_PAGE_SIZE);
      if (result.status === "ok") {
        setEntries((shown) => (cursor === undefined ? result.data.entries : [...shown, ...result.data.entries]));
        setMore(result.data.has_more);
      }
    } catch (error) {
      console.error("Failed to load history entries:", error);
    } finally {
      loadInProgress.current = false;
      setLoading(false);
    }
  }, []);

  useEffect(() => {
    void loadPage();
    return listenEvent<HistoryUpdatePayload>("history-update-payload", (payload) => {
      if (payload.action === "added") setEntries((shown) => [payload.entry, ...shown]);
      else if (payload.action === "updated")
        setEntries((shown) => shown.map((e) => (e.id === payload.entry.id ? payload.entry : e)));
    });
  }, [loadPage]);

  // The end marker is watched only while more entries remain and no first page is loading.
  useEffect(() => {
    const element = marker.current;
    if (loading || !more || !element) return;
    const observer = new IntersectionObserver((seen) => {
      if (!seen.some((s) => s.isIntersecting)) return;
      const last = latest.current.at(-1);
      if (last) void loadPage(last.id);
    });
    observer.observe(element);
    return () => observer.disconnect();
  }, [loading, more, entries.length, loadPage]);

  const toggleSaved = async (entry: HistoryEntry) => {
    const flip = () => setEntries((shown) => shown.map((e) => (e.id === entry.id ? { ...e, saved: !e.saved } : e)));
    flip();
    try {
      const result = await commands.toggleHistoryEntrySaved(entry.id);
      if (result.status !== "ok") flip();
    } catch (error) {
      console.error("Failed to toggle saved status:", error);
      flip();
    }
  };

  const remove = async (entry: HistoryEntry) => {
    setEntries((shown) => shown.filter((e) => e.id !== entry.id));
    try {
      const result = await commands.deleteHistoryEntry(entry.id);
      if (result.status === "ok") return;
    } catch (error) {
      console.error("Failed to delete entry:", error);
    }
    await loadPage();
  };

  const retranscribe = async (entry: HistoryEntry) => {
    setRetranscribing((ids) => new Set(ids).add(entry.id));
    try {
      const result = await commands.retryHistoryEntryTranscription(entry.id);
      if (result.status !== "ok") {
        console.error("Failed to re-transcribe:", result.error);
        toast.error(t("settings.history.retranscribeError"));
      }
    } catch (error) {
      console.error("Failed to re-transcribe:", error);
      toast.error(t("settings.history.retranscribeError"));
    } finally {
      setRetranscribing((ids) => {
        const next = new Set(ids);
        next.delete(entry.id);
        return next;
      });
    }
  };

  const copy = async (entry: HistoryEntry) => {
    if (!hasText(entry.transcription_text)) return false;
    try {
      await navigator.clipboard.writeText(entry.transcription_text);
      return true;
    } catch (error) {
      console.error("Failed to copy to clipboard:", error);
      toast.error(t("settings.history.copyError"));
      return false;
    }
  };

  const openRecordings = () => void openRecordingsFolder();

  const platform = document.documentElement.getAttribute("data-platform") ?? "linux";

  return (
    <div className="flex w-full max-w-3xl flex-col gap-2" data-section="history">
      <div className="flex items-center justify-between px-1">
        <h2 className="text-xs font-medium tracking-wide text-muted uppercase">{t("settings.history.title")}</h2>
        <button
          type="button"
          title={t("settings.history.openFolder")}
          onClick={() => void openRecordings()}
          className={`flex items-center gap-1 rounded-md px-2 py-1 text-xs text-text/70 hover:bg-mid-gray/10`}
        >
          <FolderOpen width={14} height={14} />
          {t("settings.history.openFolder")}
        </button>
      </div>
      <div className="rounded-lg border border-mid-gray/20">
        {loading ? (
          <p className="px-4 py-6 text-center text-sm text-text/60">{t("settings.history.loading")}</p>
        ) : entries.length === 0 ? (
          <p className="px-4 py-6 text-center text-sm text-text/60">{t("settings.history.empty")}</p>
        ) : (
          <div className="divide-y divide-mid-gray/20">
            {entries.map((entry) => (
              <HistoryRow
                key={entry.id}
                entry={entry}
                retranscribing={retranscribing.has(entry.id)}
                onCopy={copy}
                onToggleSaved={(e) => void toggleSaved(e)}
                onRetranscribe={(e) => void retranscribe(e)}
                onDelete={(e) => void remove(e)}
                loadSource={(e) => recordingUrl(e.file_name, platform)}
              />
            ))}
            <div ref={marker} data-history-end className="h-[4px]" />
          </div>
        )}
      </div>
    </div>
  );
}
