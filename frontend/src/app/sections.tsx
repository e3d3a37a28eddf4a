// The main window's sections in display order, with when each entry is shown.
import { Clock, Cog, Cpu, FlaskConical, Info, Mic, Sparkles, type LucideIcon } from "lucide-react";
import type { ComponentType } from "react";
import { useTranslation } from "react-i18next";
import { SettingsSection } from "../components/ui";
import type { AppSettings } from "../lib/types";
import { AboutSettings } from "../sections/about/AboutSettings";
import { AdvancedSettings } from "../sections/advanced/AdvancedSettings";
import { DebugSettings } from "../sections/debug/DebugSettings";
import { GeneralSettings } from "../sections/general/GeneralSettings";
import { HistorySettings } from "../sections/history/HistorySettings";
import { ModelsSettings } from "../sections/models/ModelsSettings";
import { PostProcessSettings } from "../sections/postprocess/PostProcessSettings";

export type SectionId = "general" | "history" | "models" | "advanced" | "postprocessing" | "debug" | "about";

export interface SectionProps {
  onPreviewOnboarding?: (step: "accessibility" | "model") => void;
}

// The heading of a section whose content has not been drawn yet.
function sectionPlaceholder(labelKey: string): ComponentType<SectionProps> {
  return function Placeholder() {
    const { t } = useTranslation();
    return (
      <SettingsSection>
        <h2 className="text-lg font-semibold">{t(labelKey)}</h2>
      </SettingsSection>
    );
  };
}

export interface SectionEntry {
  id: SectionId;
  labelKey: string;
  icon: LucideIcon;
  component: ComponentType<SectionProps>;
  visible: (settings: AppSettings | null) => boolean;
  // The section shows its own page heading; the others get one for screen readers only.
  ownHeading?: boolean;
}

const always = () => true;

export const SECTIONS: SectionEntry[] = [
  { id: "general", labelKey: "sidebar.general", icon: Mic, component: GeneralSettings, visible: always },
  { id: "history", labelKey: "sidebar.history", icon: Clock, component: HistorySettings, visible: always },
  { id: "models", labelKey: "sidebar.models", icon: Cpu, component: ModelsSettings, visible: always, ownHeading: true },
  { id: "advanced", labelKey: "sidebar.advanced", icon: Cog, component: AdvancedSettings, visible: always },
  {
    id: "postprocessing",
    labelKey: "sidebar.postProcessing",
    icon: Sparkles,
    component: PostProcessSettings,
    visible: (s) => s?.post_process_enabled === true,
  },
  {
    id: "debug",
    labelKey: "sidebar.debug",
    icon: FlaskConical,
    component: DebugSettings,
    visible: (s) => s?.debug_mode === true,
  },
  { id: "about", labelKey: "sidebar.about", icon: Info, component: AboutSettings, visible: always },
];

export function visibleSections(settings: AppSettings | null): SectionEntry[] {
  return SECTIONS.filter((s) => s.visible(settings));
}

export function sectionFor(id: string): SectionEntry {
  return SECTIONS.find((s) => s.id === id) ?? SECTIONS[0];
}
