// The model step of a first start: the models already on disk, the ones worth downloading
// first, and the rest behind a toggle. Once the chosen model is on disk it becomes the active
// model and the step is done.
import { ChevronDown, FolderOpen, RefreshCw } from "lucide-react";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { toast } from "sonner";
import { ModelCard } from "../../components/models/ModelCard";
import { useRescanOnReturn } from "../../components/models/useRescanOnReturn";
import { Button } from "../../components/ui";
import { openModelsFolder } from "../../lib/folderActions";
import { commands } from "../../lib/native";
import type { ModelInfo } from "../../lib/types";
import { useModelStore } from "../../stores/modelStore";
import { Logo } from "./Logo";
import { downloadCardStatus, onboardingLists } from "./onboardingLists";

export interface ModelOnboardingProps {
  onModelSelected: () => void;
  preview?: boolean;
}

export function ModelOnboarding({ onModelSelected, preview = false }: ModelOnboardingProps) {
  const { t } = useTranslation();
  const models = useModelStore((s) => s.models);
  const downloading = useModelStore((s) => s.downloadingModels);
  const verifying = useModelStore((s) => s.verifyingModels);
  const extracting = useModelStore((s) => s.extractingModels);
  const progress = useModelStore((s) => s.downloadProgress);
  const stats = useModelStore((s) => s.downloadStats);
  const rescanning = useModelStore((s) => s.isRescanning);
  const { downloadModel, selectModel, cancelDownload, rescanLocalModels } = useModelStore.getState();
  useRescanOnReturn(!preview);

  const [pending, setPending] = useState<string | null>(null);
  const [showAll, setShowAll] = useState(false);
  const selecting = useRef(false);
  const lists = useMemo(() => onboardingLists(models), [models]);

  // Only the model that is still pending is let go: a late answer about an earlier choice
  // must not drop the one made since.
  const release = useCallback((id: string) => {
    setPending((current) => {
      if (current !== id) return current;
      selecting.current = false;
      return null;
    });
  }, []);

  // One line in the application's log once the choice is drawn, for whoever reads the log to
  // follow a first start.
  const announced = useRef(false);
  useEffect(() => {
    if (preview || announced.current || models.length === 0) return;
    announced.current = true;
    console.log(`Model step offers ${lists.downloaded.length} models on disk and ${lists.downloadable.length} to download`);
  }, [preview, models, lists]);

  useEffect(() => {
    if (preview || pending === null || selecting.current) return;
    const model = models.find((m) => m.id === pending);
    if (!model?.is_downloaded) return;
    if (downloading.has(pending) || verifying.has(pending) || extracting.has(pending)) return;
    selecting.current = true;
    const id = pending;
    void selectModel(id).then((selected) => {
      if (selected) {
        onModelSelected();
        return;
      }
      toast.error(t("onboarding.errors.selectModel"));
      release(id);
    });
  }, [preview, pending, models, downloading, verifying, extracting, selectModel, onModelSelected, release, t]);

  const download = (id: string) => {
    if (preview || pending !== null) return;
    setPending(id);
    void downloadModel(id).then((ok) => {
      if (!ok) release(id);
    });
  };
  const cancel = (id: string) => {
    if (preview) return;
    void cancelDownload(id).then((ok) => {
      if (ok) release(id);
    });
  };
  const choose = (id: string) => {
    if (preview || pending !== null) return;
    setPending(id);
  };
  const skip = async () => {
    if (preview || pending !== null) return;
    try {
      await commands.skipOnboarding();
      onModelSelected();
    } catch (error) {
      console.error("Failed to skip onboarding:", error);
    }
  };

  const skipButton = (
    <Button variant="ghost" size="sm" title={t("onboarding.skipHint")} disabled={pending !== null} onClick={() => void skip()}>
      {t("onboarding.skip")}
    </Button>
  );
  const downloadCard = (model: ModelInfo, variant: "default" | "featured" = "default") => (
    <ModelCard
      key={model.id}
      model={model}
      variant={variant}
      status={downloadCardStatus(model.id, { extracting, verifying, downloading })}
      disabled={pending !== null}
      onSelect={download}
      onDownload={download}
      onCancel={cancel}
      downloadProgress={progress.get(model.id)?.percentage}
      downloadSpeed={stats.get(model.id)?.speed}
    />
  );
  const hasRecommended = lists.topPicks.length > 0;
  const showToggle = hasRecommended && lists.rest.length > 0;
  const showRest = showAll || !hasRecommended;

  return (
    <main data-onboarding-step="model" className="mx-auto flex min-h-screen w-full max-w-[600px] flex-col items-center gap-4 px-4 py-10">
      <Logo />
      <h1 className="text-center text-text/70">{t("onboarding.subtitle")}</h1>

      {lists.downloaded.length > 0 && (
        <section data-group="downloaded" className="flex w-full flex-col gap-3">
          <div className="flex items-center justify-between gap-2">
            <h2 className="text-sm font-semibold text-text/80">{t("onboarding.existingModelsTitle")}</h2>
            {lists.downloadable.length === 0 && skipButton}
          </div>
          {lists.downloaded.map((model) => (
            <ModelCard
              key={model.id}
              model={model}
              status={pending === model.id ? "switching" : "available"}
              disabled={pending !== null}
              onSelect={choose}
              onDownload={choose}
              showRecommended={false}
            />
          ))}
        </section>
      )}

      {lists.downloadable.length > 0 && (
        <section data-group="downloadable" className="flex w-full flex-col gap-3">
          <div className="flex items-center justify-between gap-2">
            <h2 className="text-sm font-semibold text-text/80">{t("onboarding.downloadModelsTitle")}</h2>
            {skipButton}
          </div>
          {lists.topPicks.map((model) => downloadCard(model, "featured"))}
          {lists.otherRecommended.map((model) => downloadCard(model))}
          {showToggle && (
            <button
              type="button"
              aria-expanded={showAll}
              onClick={() => setShowAll((shown) => !shown)}
              className="flex items-center justify-center gap-1 self-center rounded-md px-3 py-1 text-sm text-text/70 hover:bg-mid-gray/10 hover:text-text"
            >
              {showAll ? t("onboarding.showFewerModels") : t("onboarding.showAllModels", { total: lists.downloadable.length })}
              <ChevronDown width={16} height={16} className={`transition-transform ${showAll ? "rotate-180" : ""}`} />
            </button>
          )}
          {showRest && lists.rest.map((model) => downloadCard(model))}
        </section>
      )}

      <section data-group="local-file" className="flex w-full flex-wrap items-center justify-between gap-2 rounded-lg border border-mid-gray/20 px-3 py-2">
        <p className="text-sm text-text/70">{t("onboarding.localModelHint")}</p>
        <div className="flex items-center gap-1">
          <Button variant="secondary" size="sm" disabled={preview} onClick={() => void openModelsFolder()}>
            <FolderOpen width={14} height={14} className="me-1 inline" />
            {t("modelSelector.openModelsFolder")}
          </Button>
          <Button variant="secondary" size="sm" disabled={preview || rescanning} onClick={() => void rescanLocalModels()}>
            <RefreshCw width={14} height={14} className={`me-1 inline ${rescanning ? "animate-spin" : ""}`} />
            {t("onboarding.rescanModels")}
          </Button>
        </div>
      </section>
    </main>
  );
}
