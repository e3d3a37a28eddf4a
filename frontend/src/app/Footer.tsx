import { ModelSelector } from "../components/models/ModelSelector";
import { useAppVersion } from "../lib/useAppVersion";
import { UpdateChecker } from "./updates/UpdateChecker";

export const FALLBACK_VERSION = "0.1.2";

export function Footer() {
  const version = useAppVersion(FALLBACK_VERSION);
  return (
    <footer className="flex items-center justify-between border-t border-mid-gray/20 px-4 py-2 text-xs text-text/60">
      <div className="flex items-center gap-2">
        <ModelSelector />
      </div>
      <div className="flex items-center gap-2">
        {/* The control draws its own separator, so that a build without updates shows the version alone. */}
        <UpdateChecker />
        <span>v{version}</span>
      </div>
    </footer>
  );
}
