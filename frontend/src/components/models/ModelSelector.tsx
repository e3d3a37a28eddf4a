// The footer's model selector: a status dot and text for the active model and the downloads
// under way, and a quick-switch list of the downloaded models.
import { ChevronUp } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { commands, listenEvent } from "../../lib/native";
import { modelDisplayDescription, modelDisplayName } from "../../lib/modelDisplay";
import type { ModelInfo } from "../../lib/types";
import { useModelStore } from "../../stores/modelStore";
import { useListKeys } from "../ui/useListKeys";
import { DownloadProgressDisplay } from "./DownloadProgressDisplay";
import { footerStatusText, footerStatusWord, type LoadedStatus } from "./modelLists";

const DOT: Record<string, string> = {
  ready: "bg-green-500",
  loading: "bg-yellow-500 animate-pulse",
  downloading: "bg-logo-primary animate-pulse",
  verifying: "bg-orange-400 animate-pulse",
  extracting: "bg-orange-400 animate-pulse",
  error: "bg-red-500",
  none: "bg-red-500",
};

// How long after a finished download the selector switches to it, so the list has reloaded.
const SWITCH_AFTER_DOWNLOAD_MS = 500;

export function ModelSelector() {
  const { t } = useTranslation();
  const store = useModelStore();
  const { models, currentModel, selectModel } = store;
  const [loaded, setLoaded] = useState<LoadedStatus>("unloaded");
  const [errorText, setErrorText] = useState<string | null>(null);
  const [open, setOpen] = useState(false);
  const [target, setTarget] = useState<string | null>(null);
  const root = useRef<HTMLDivElement>(null);
  // Counts the model-state events seen: a status answer asked before the latest event is older
  // than what that event said, and must not overwrite it (a late "unloaded" over "loading").
  const stateEvents = useRef(0);

  useEffect(() => {
    if (!currentModel) {
      setLoaded("none");
      return;
    }
    let current = true;
    const askedAfter = stateEvents.current;
    commands
      .getTranscriptionModelStatus()
      .then((result) => {
        if (!current || askedAfter !== stateEvents.current) return;
        if (result.status === "ok") setLoaded(result.data === currentModel ? "ready" : "unloaded");
      })
      .catch(() => {
        if (!current || askedAfter !== stateEvents.current) return;
        setLoaded("error");
        setErrorText(t("modelSelector.statusCheckFailed"));
      });
    return () => {
      current = false;
    };
    // The status is asked again only when the active model changes.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [currentModel]);

  const switchTo = async (id: string) => {
    setTarget(id);
    setErrorText(null);
    setOpen(false);
    const switched = await selectModel(id);
    if (!switched) {
      setTarget(null);
      setLoaded("error");
      setErrorText(t("modelSelector.switchFailed"));
    }
  };

  useEffect(() => {
    const timers = new Set<ReturnType<typeof setTimeout>>();
    const releases = [
      listenEvent<{ event_type?: string; error?: string | null }>("model-state-changed", (payload) => {
        stateEvents.current += 1;
        switch (payload?.event_type) {
          case "loading_started":
            setLoaded("loading");
            setErrorText(null);
            break;
          case "loading_completed":
            setLoaded("ready");
            setErrorText(null);
            setTarget(null);
            break;
          case "loading_failed":
            setLoaded("error");
            setErrorText(payload.error || t("modelSelector.loadFailed"));
            setTarget(null);
            break;
          case "unloaded":
            setLoaded("unloaded");
            setErrorText(null);
            break;
        }
      }),
      listenEvent<string>("model-download-complete", (id) => {
        const timer = setTimeout(() => {
          timers.delete(timer);
          commands
            .isRecording()
            .then((recording) => {
              if (recording) return;
              setTarget(id);
              setErrorText(null);
              setOpen(false);
              void useModelStore
                .getState()
                .selectModel(id)
                .then((ok) => {
                  if (!ok) setTarget(null);
                });
            })
            .catch(() => {});
        }, SWITCH_AFTER_DOWNLOAD_MS);
        timers.add(timer);
      }),
    ];
    return () => {
      releases.forEach((release) => release());
      timers.forEach(clearTimeout);
    };
  }, [t]);

  useEffect(() => {
    const outside = (event: MouseEvent) => {
      if (root.current && !root.current.contains(event.target as Node)) setOpen(false);
    };
    document.addEventListener("mousedown", outside);
    return () => document.removeEventListener("mousedown", outside);
  }, []);

  const shownId = target ?? currentModel;
  const byId = (id: string) => models.find((m) => m.id === id);
  const display = (m: ModelInfo) => modelDisplayName(m, t);
  const inputs = {
    downloadingModels: store.downloadingModels,
    verifyingModels: store.verifyingModels,
    extractingModels: store.extractingModels,
    downloadProgress: store.downloadProgress,
    loaded,
    errorText,
    shownModel: byId(shownId),
    nameOf: (id: string) => {
      const m = byId(id);
      return m ? display(m) : undefined;
    },
  };
  const word = footerStatusWord(inputs);
  const text = footerStatusText(inputs, t, display);
  const downloaded = models.filter((m) => m.is_downloaded);
  const trigger = useRef<HTMLButtonElement>(null);
  const keys = useListKeys({ open, onOpen: () => setOpen(true), onClose: () => setOpen(false), trigger });

  return (
    <div className="flex items-center gap-3">
      <div
        ref={root}
        className="relative"
        onBlur={(event) => {
          if (!root.current?.contains(event.relatedTarget as Node | null)) setOpen(false);
        }}
      >
        <button
          ref={trigger}
          type="button"
          title={t("modelSelector.statusTooltip", { status: text })}
          aria-expanded={open}
          aria-haspopup="listbox"
          data-model-status={word}
          onClick={() => setOpen(!open)}
          onKeyDown={keys.onTriggerKeyDown}
          className={`flex items-center gap-2 rounded-md px-1 py-0.5 hover:text-text`}
        >
          <span className={`h-2 w-2 shrink-0 rounded-full ${DOT[word] ?? "bg-mid-gray/60"}`} />
          {/* Its own direction: in a right-to-left page a Latin model name is still cut at its end. */}
          <span data-model-status-text dir="auto" className="max-w-28 truncate">
            {text}
          </span>
          <ChevronUp width={12} height={12} className={`transition-transform ${open ? "rotate-180" : ""}`} />
        </button>
        {open && (
          <div
            ref={keys.list}
            role="listbox"
            aria-label={t("settings.models.title")}
            onKeyDown={keys.onListKeyDown}
            className="absolute bottom-full start-0 z-50 mb-2 max-h-[60vh] w-64 overflow-y-auto rounded-lg border border-mid-gray/20 bg-background py-1 shadow-lg"
          >
            {downloaded.length === 0 ? (
              <div className="px-3 py-2 text-sm text-text/60">{t("modelSelector.noModelsAvailable")}</div>
            ) : (
              downloaded.map((m) => {
                const shown = m.id === shownId;
                const choose = () => void switchTo(m.id);
                return (
                  <div
                    key={m.id}
                    role="option"
                    aria-selected={shown}
                    tabIndex={-1}
                    onClick={choose}
                    onKeyDown={(event) => {
                      if (event.key === "Enter" || event.key === " ") {
                        event.preventDefault();
                        choose();
                      }
                    }}
                    className={`flex cursor-pointer items-start justify-between gap-2 px-3 py-2 text-start hover:bg-mid-gray/10 ${
                      shown ? "bg-logo-primary/10 text-logo-primary" : "text-text"
                    }`}
                  >
                    <div className="min-w-0">
                      <div className="flex flex-wrap items-center gap-1 text-sm">
                        <span dir="auto" className="truncate">{display(m)}</span>
                        {m.is_custom && <span className="text-[10px] uppercase text-text/50">{t("modelSelector.custom")}</span>}
                        {m.supports_streaming && (
                          <span className="text-[10px] uppercase text-text/50">{t("modelSelector.capabilities.streaming")}</span>
                        )}
                      </div>
                      <div className="text-xs text-text/60 italic">{modelDisplayDescription(m, t)}</div>
                    </div>
                    {shown && <span className="shrink-0 text-xs">{t("modelSelector.active")}</span>}
                  </div>
                );
              })
            )}
          </div>
        )}
      </div>
      <DownloadProgressDisplay downloadProgress={store.downloadProgress} downloadStats={store.downloadStats} />
    </div>
  );
}
