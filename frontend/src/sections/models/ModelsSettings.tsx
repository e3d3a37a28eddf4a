// The Models section: every model the application knows, filtered and grouped, with download,
// selection, cancellation and deletion.
import { AudioLines, FolderOpen, Languages, Loader2, RefreshCw, Search } from "lucide-react";
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { ModelCard } from "../../components/models/ModelCard";
import { cardStatus, groupModels, type ModelFilters } from "../../components/models/modelLists";
import { useRescanOnReturn } from "../../components/models/useRescanOnReturn";
import { openModelsFolder } from "../../lib/folderActions";
import { shell } from "../../lib/native";
import type { ModelInfo } from "../../lib/types";
import { useModelStore } from "../../stores/modelStore";
import { LanguageFilter } from "./LanguageFilter";

function FilterToggle({ on, label, onToggle, children }: { on: boolean; label: string; onToggle: () => void; children: React.ReactNode }) {
  return (
    <button
      type="button"
      title={label}
      aria-label={label}
      aria-pressed={on}
      onClick={onToggle}
      className={`rounded-md p-1 ${on ? "bg-logo-primary/10 text-logo-primary" : "text-text/60 hover:bg-mid-gray/10"}`}
    >
      {children}
    </button>
  );
}

export function ModelsSettings() {
  const { t } = useTranslation();
  const store = useModelStore();
  useRescanOnReturn();
  const [filters, setFilters] = useState<ModelFilters>({ search: "", language: "all", streaming: false, translation: false });
  const [switchingTo, setSwitchingTo] = useState<string | null>(null);

  if (store.loading) {
    return (
      <div className="flex w-full max-w-3xl justify-center py-12" role="status" data-section="models">
        <Loader2 className="animate-spin text-logo-primary" width={32} height={32} />
      </div>
    );
  }

  const { downloaded, available } = groupModels(store.models, filters, store.currentModel);
  const select = async (id: string) => {
    setSwitchingTo(id);
    await store.selectModel(id);
    setSwitchingTo(null);
  };
  const cancel = async (id: string) => {
    try {
      await store.cancelDownload(id);
    } catch (error) {
      console.error(`Failed to cancel download for ${id}:`, error);
    }
  };
  const remove = async (model: ModelInfo) => {
    const modelName = model.name || model.id;
    const message =
      model.id === store.currentModel
        ? t("settings.models.deleteActiveConfirm", { modelName })
        : // A custom model came from the user's own file: no download can bring it back.
          model.is_custom
          ? t("settings.models.deleteCustomConfirm", { modelName })
          : t("settings.models.deleteConfirm", { modelName });
    try {
      const yes = await shell.ask(message, { title: t("settings.models.deleteTitle"), kind: "warning" });
      if (yes) await store.deleteModel(model.id);
    } catch (error) {
      console.error(`Failed to delete model ${model.id}:`, error);
    }
  };
  const card = (model: ModelInfo, showRecommended: boolean) => {
    const progress = store.downloadProgress.get(model.id);
    return (
      <ModelCard
        key={model.id}
        model={model}
        status={cardStatus(model, store, store.currentModel, switchingTo)}
        showRecommended={showRecommended}
        onSelect={(id) => void select(id)}
        onDownload={(id) => void store.downloadModel(id)}
        onCancel={(id) => void cancel(id)}
        onDelete={() => void remove(model)}
        downloadProgress={progress?.percentage}
        downloadSpeed={store.downloadStats.get(model.id)?.speed}
      />
    );
  };

  return (
    <div className="flex w-full max-w-3xl flex-col gap-4" data-section="models">
      <div>
        <h1 className="text-xl font-semibold">{t("settings.models.title")}</h1>
        <p className="text-sm text-text/70">{t("settings.models.description")}</p>
      </div>
      <label className="relative block">
        <Search width={16} height={16} className="pointer-events-none absolute start-3 top-1/2 -translate-y-1/2 text-text/50" />
        <input
          type="search"
          value={filters.search}
          placeholder={t("settings.models.searchPlaceholder")}
          onChange={(event) => setFilters({ ...filters, search: event.target.value })}
          className={`w-full rounded-lg border border-mid-gray/40 bg-mid-gray/10 py-2 ps-9 pe-3 text-sm`}
        />
      </label>
      <div className="flex flex-wrap items-center justify-between gap-2">
        <h2 className="text-sm font-semibold tracking-wide text-muted uppercase">{t("settings.models.downloadedModels")}</h2>
        <div className="flex items-center gap-1">
          <button
            type="button"
            title={t("settings.models.rescan")}
            aria-label={t("settings.models.rescan")}
            disabled={store.isRescanning}
            onClick={() => void store.rescanLocalModels()}
            className={`rounded-md p-1 text-text/60 hover:bg-mid-gray/10 disabled:opacity-50`}
          >
            <RefreshCw width={16} height={16} className={store.isRescanning ? "animate-spin" : ""} />
          </button>
          <button
            type="button"
            title={t("modelSelector.openModelsFolder")}
            aria-label={t("modelSelector.openModelsFolder")}
            onClick={() => void openModelsFolder()}
            className={`rounded-md p-1 text-text/60 hover:bg-mid-gray/10`}
          >
            <FolderOpen width={16} height={16} />
          </button>
          <span className="mx-1 h-4 w-px bg-mid-gray/30" />
          <FilterToggle
            on={filters.streaming}
            label={t("settings.models.filters.streaming")}
            onToggle={() => setFilters({ ...filters, streaming: !filters.streaming })}
          >
            <AudioLines width={16} height={16} />
          </FilterToggle>
          <FilterToggle
            on={filters.translation}
            label={t("settings.models.filters.translation")}
            onToggle={() => setFilters({ ...filters, translation: !filters.translation })}
          >
            <Languages width={16} height={16} />
          </FilterToggle>
          <LanguageFilter value={filters.language} onChange={(language) => setFilters({ ...filters, language })} />
        </div>
      </div>
      <div className="flex flex-col gap-3" data-group="downloaded">
        {downloaded.map((m) => card(m, false))}
      </div>
      {available.length > 0 && (
        <>
          <h2 className="text-sm font-semibold tracking-wide text-muted uppercase">{t("settings.models.availableModels")}</h2>
          <div className="flex flex-col gap-3" data-group="available">
            {available.map((m) => card(m, true))}
          </div>
        </>
      )}
      {downloaded.length === 0 && available.length === 0 && (
        <p className="py-6 text-center text-sm text-text/60">{t("settings.models.noMatch")}</p>
      )}
    </div>
  );
}
