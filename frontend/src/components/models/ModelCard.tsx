// One model as a card: name, badges, description, scores, capabilities, size and the
// download, verification or extraction under way.
import { AudioLines, Check, Download, Globe, HardDrive, Languages, Loader2, Trash2 } from "lucide-react";
import { useId, type MouseEvent } from "react";
import { useTranslation } from "react-i18next";
import { distinctBaseCodes, formatModelSize, localLanguageLabel, modelDisplayDescription, modelDisplayName, quantisationLabel } from "../../lib/modelDisplay";
import type { ModelInfo } from "../../lib/types";
import { useSettings } from "../../stores/settingsStore";
import { isLegacyModel, type CardStatus } from "./modelLists";

export interface ModelCardProps {
  model: ModelInfo;
  variant?: "default" | "featured";
  status: CardStatus;
  disabled?: boolean;
  onSelect: (id: string) => void;
  onDownload: (id: string) => void;
  onDelete?: (id: string) => void;
  onCancel?: (id: string) => void;
  downloadProgress?: number;
  downloadSpeed?: number;
  showRecommended?: boolean;
}

function Badge({ accent, children }: { accent?: boolean; children: React.ReactNode }) {
  const look = accent ? "bg-logo-primary/20 text-accent-text" : "bg-mid-gray/20 text-text/70";
  return <span className={`inline-flex items-center gap-1 rounded-full px-2 py-0.5 text-xs font-medium ${look}`}>{children}</span>;
}

// One row of the scores grid: the label column takes the longest label of the card's language.
function ScoreBar({ label, score }: { label: string; score: number }) {
  return (
    <div data-score className="contents text-xs text-text/60">
      <span data-score-label className="whitespace-nowrap text-end">
        {label}
      </span>
      <div data-score-bar className="h-1.5 w-16 overflow-hidden rounded-full bg-mid-gray/20">
        <div className="h-full rounded-full bg-logo-primary" style={{ width: `${Math.min(100, Math.max(0, score * 100))}%` }} />
      </div>
    </div>
  );
}

export function ModelCard({
  model,
  variant = "default",
  status,
  disabled = false,
  onSelect,
  onDownload,
  onDelete,
  onCancel,
  downloadProgress,
  downloadSpeed,
  showRecommended = true,
}: ModelCardProps) {
  const { t, i18n } = useTranslation();
  const debugMode = useSettings().settings?.debug_mode === true;
  const nameId = useId();
  const descriptionId = useId();
  const name = modelDisplayName(model, t);
  const clickable = status === "downloadable" || status === "available";
  const live = clickable && !disabled;

  const activate = () => {
    if (!live) return;
    if (status === "downloadable") onDownload(model.id);
    else onSelect(model.id);
  };
  const stop = (handler: () => void) => (event: MouseEvent) => {
    event.stopPropagation();
    handler();
  };

  const frame =
    status === "active"
      ? "border-logo-primary/50 bg-logo-primary/10"
      : variant === "featured"
        ? "border-logo-primary/25 bg-logo-primary/5"
        : "border-mid-gray/20";
  const interactive = clickable
    ? disabled
      ? "opacity-50 cursor-not-allowed"
      : "group cursor-pointer hover:border-logo-primary/50 hover:bg-logo-primary/5 hover:shadow-lg hover:scale-[1.01] active:scale-[0.99]"
    : "";

  const languages = distinctBaseCodes(model.supported_languages ?? []);
  const languageText =
    languages.length === 1
      ? t("modelSelector.capabilities.singleLanguage", { language: localLanguageLabel(languages[0], i18n.language) ?? languages[0] })
      : t("modelSelector.capabilities.multiLanguage", { total: languages.length });
  const size = formatModelSize(model.size_mb, i18n.language);
  const quantisation = quantisationLabel(model.filename ?? "");
  const showScores = model.accuracy_score > 0 || model.speed_score > 0;

  return (
    // A group named by the model: its name is the button that selects or downloads it (the whole
    // card answers a press too), and Delete is a button of its own beside it.
    <div
      role="group"
      aria-labelledby={nameId}
      aria-disabled={clickable && disabled ? true : undefined}
      data-model-id={model.id}
      data-status={status}
      data-variant={variant}
      onClick={activate}
      className={`flex flex-col gap-2 rounded-xl border-2 px-4 py-3 text-start transition-all ${frame} ${interactive}`}
    >
      <div className="flex items-start justify-between gap-4">
        <div className="flex min-w-0 flex-col gap-1">
          <div className="flex flex-wrap items-center gap-2">
            <h3 id={nameId} className={`text-base font-semibold ${live ? "group-hover:text-logo-primary" : ""}`}>
              {clickable ? (
                <button
                  type="button"
                  data-model-choose
                  disabled={disabled}
                  aria-describedby={descriptionId}
                  onClick={stop(activate)}
                  className="rounded text-start disabled:cursor-not-allowed"
                >
                  {name}
                </button>
              ) : (
                name
              )}
            </h3>
            {showRecommended && model.is_recommended && <Badge accent>{t("onboarding.recommended")}</Badge>}
            {status === "active" && (
              <Badge accent>
                <Check width={12} height={12} />
                {t("modelSelector.active")}
              </Badge>
            )}
            {model.is_custom && <Badge>{t("modelSelector.custom")}</Badge>}
            {isLegacyModel(model) && <Badge>{t("modelSelector.legacy")}</Badge>}
            {status === "switching" && (
              <Badge>
                <Loader2 width={12} height={12} className="animate-spin" />
                {t("modelSelector.switching")}
              </Badge>
            )}
          </div>
          <p id={descriptionId} className="text-sm text-text/70">{modelDisplayDescription(model, t)}</p>
        </div>
        {showScores && (
          <div data-scores className="hidden shrink-0 grid-cols-[auto_auto] gap-x-2 gap-y-1 sm:grid">
            <ScoreBar label={t("onboarding.modelCard.accuracy")} score={model.accuracy_score} />
            <ScoreBar label={t("onboarding.modelCard.speed")} score={model.speed_score} />
          </div>
        )}
      </div>
      <div className="h-px bg-mid-gray/20" />
      <div className="flex flex-wrap items-center gap-3 text-xs text-text/70">
        {languages.length > 0 && (
          <span
            className="inline-flex items-center gap-1"
            title={languages.length === 1 ? t("modelSelector.capabilities.singleLanguageTooltip") : t("modelSelector.capabilities.multiLanguageTooltip")}
          >
            <Globe width={14} height={14} />
            {languageText}
          </span>
        )}
        {model.supports_translation && (
          <span className="inline-flex items-center gap-1" title={t("modelSelector.capabilities.translationTooltip")}>
            <Languages width={14} height={14} />
            {t("modelSelector.capabilities.translation")}
          </span>
        )}
        {model.supports_streaming && (
          <span className="inline-flex items-center gap-1" title={t("modelSelector.capabilities.streamingTooltip")}>
            <AudioLines width={14} height={14} />
            {t("modelSelector.capabilities.streaming")}
          </span>
        )}
        <span className="ms-auto inline-flex items-center gap-3">
          {(status === "downloadable" || status === "available" || status === "active") && (
            <span className="inline-flex items-center gap-1">
              {status === "downloadable" ? <Download width={14} height={14} /> : <HardDrive width={14} height={14} />}
              {size ?? t("modelSelector.unknownSize")}
              {debugMode && quantisation && <span className="text-text/40">{quantisation}</span>}
            </span>
          )}
          {onDelete && (status === "available" || status === "active") && (
            <button
              type="button"
              title={t("modelSelector.deleteModel", { modelName: name })}
              onClick={stop(() => onDelete(model.id))}
              className={`inline-flex items-center gap-1 rounded-md px-1.5 py-0.5 text-text/70 hover:bg-red-500/10 hover:text-red-500`}
            >
              <Trash2 width={14} height={14} />
              {t("common.delete")}
            </button>
          )}
        </span>
      </div>
      {status === "downloading" && downloadProgress !== undefined && (
        <div className="flex flex-col gap-1">
          <div className="h-1.5 w-full overflow-hidden rounded-full bg-mid-gray/20">
            <div
              className="h-full rounded-full bg-logo-primary transition-[width] duration-300"
              style={{ width: `${Math.min(100, Math.max(0, downloadProgress))}%` }}
            />
          </div>
          <div className="flex items-center justify-between text-xs text-text/70">
            <span>{t("modelSelector.downloading", { percentage: Math.round(downloadProgress) })}</span>
            <span className="flex items-center gap-2">
              {downloadSpeed !== undefined && downloadSpeed > 0 && (
                <span className="tabular-nums">{t("modelSelector.downloadSpeed", { speed: downloadSpeed.toFixed(1) })}</span>
              )}
              {onCancel && (
                <button
                  type="button"
                  aria-label={t("modelSelector.cancelDownload")}
                  onClick={stop(() => onCancel(model.id))}
                  className={`rounded-md px-2 py-0.5 font-medium text-red-500 hover:bg-red-500/10`}
                >
                  {t("common.cancel")}
                </button>
              )}
            </span>
          </div>
        </div>
      )}
      {(status === "verifying" || status === "extracting") && (
        <div className="flex flex-col gap-1">
          <div className="h-1.5 w-full animate-pulse rounded-full bg-logo-primary" />
          <span className="text-xs text-text/70">
            {status === "verifying" ? t("modelSelector.verifying") : t("modelSelector.extracting")}
          </span>
        </div>
      )}
    </div>
  );
}
