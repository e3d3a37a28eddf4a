// One stored dictation: its time, the copy, keep, re-transcribe and delete buttons, the
// transcript and the recording's player.
import { Check, Copy, RotateCcw, Star, Trash2 } from "lucide-react";
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { IconButton } from "../../components/ui/IconButton";
import type { HistoryEntry } from "../../lib/types";
import { AudioPlayer } from "./AudioPlayer";
import type { Recording } from "./recordingSource";
import { formatEntryDate, hasText } from "./historyFormat";

const COPIED_MS = 2000;

export interface HistoryRowProps {
  entry: HistoryEntry;
  retranscribing: boolean;
  onCopy: (entry: HistoryEntry) => Promise<boolean>;
  onToggleSaved: (entry: HistoryEntry) => void;
  onRetranscribe: (entry: HistoryEntry) => void;
  onDelete: (entry: HistoryEntry) => void;
  loadSource: (entry: HistoryEntry) => Promise<Recording | null>;
}

// The row's buttons look alike.
function RowButton(props: { label: string; onClick: () => void; disabled?: boolean; children: React.ReactNode }) {
  return <IconButton {...props} className="rounded-md p-1 text-text/60 hover:bg-mid-gray/10 hover:text-text disabled:cursor-not-allowed disabled:opacity-40" />;
}

export function HistoryRow({ entry, retranscribing, onCopy, onToggleSaved, onRetranscribe, onDelete, loadSource }: HistoryRowProps) {
  const { t, i18n } = useTranslation();
  const [copied, setCopied] = useState(false);
  const text = hasText(entry.transcription_text);

  useEffect(() => {
    if (!copied) return;
    const timer = setTimeout(() => setCopied(false), COPIED_MS);
    return () => clearTimeout(timer);
  }, [copied]);

  const copy = async () => {
    if (await onCopy(entry)) setCopied(true);
  };

  return (
    <div data-history-id={entry.id} className="flex flex-col gap-3 px-4 pt-2 pb-5">
      <div className="flex items-center justify-between gap-2">
        <span className="text-sm font-medium">{formatEntryDate(entry.timestamp, i18n.language)}</span>
        <div className="flex items-center gap-1">
          <RowButton label={t("settings.history.copyToClipboard")} disabled={!text || retranscribing} onClick={() => void copy()}>
            {copied ? <Check width={16} height={16} /> : <Copy width={16} height={16} />}
          </RowButton>
          <RowButton
            label={entry.saved ? t("settings.history.unsave") : t("settings.history.save")}
            disabled={retranscribing}
            onClick={() => onToggleSaved(entry)}
          >
            <Star
              width={16}
              height={16}
              className={entry.saved ? "fill-logo-primary text-logo-primary" : ""}
              data-saved={entry.saved ? "" : undefined}
            />
          </RowButton>
          <RowButton label={t("settings.history.retranscribe")} disabled={retranscribing} onClick={() => onRetranscribe(entry)}>
            <RotateCcw width={16} height={16} className={retranscribing ? "animate-[spin_1s_linear_infinite_reverse]" : ""} />
          </RowButton>
          <RowButton label={t("settings.history.delete")} disabled={retranscribing} onClick={() => onDelete(entry)}>
            <Trash2 width={16} height={16} />
          </RowButton>
        </div>
      </div>
      {retranscribing ? (
        <p className="animate-[history-pulse_3s_ease-in-out_infinite] text-sm text-text/60 italic">{t("settings.history.transcribing")}</p>
      ) : text ? (
        <p className="text-sm break-words whitespace-pre-wrap text-text/90 italic select-text">{entry.transcription_text}</p>
      ) : (
        <p className="text-sm text-text/40 italic">{t("settings.history.transcriptionFailed")}</p>
      )}
      <AudioPlayer loadSource={() => loadSource(entry)} />
    </div>
  );
}
