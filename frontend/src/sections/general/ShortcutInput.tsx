// The row through which the user assigns a key combination to a binding. With the shell's
// global-shortcut service the page records the keys itself; with the own keyboard hook the
// native side records them and streams each event here.
import { TriangleAlert } from "lucide-react";
import { useEffect, useId, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { toast } from "sonner";
import { ResetButton, SettingRow } from "../../components/ui";
import { useNewSettingRowNames } from "../../components/ui/settingRowNames";
import { commands, listenEvent } from "../../lib/native";
import type { QuiroKeysEvent, ShortcutServiceStatus } from "../../lib/types";
import { isHeldRefusal, useHeldShortcuts } from "../../stores/heldShortcuts";
import { useSettings } from "../../stores/settingsStore";
import {
  EMPTY_HOOK_RECORDING,
  EMPTY_RECORDING,
  formatShortcut,
  hasSidedModifier,
  hookEvent,
  hookLeavesRecorder,
  keyName,
  leavesRecorder,
  pressKey,
  releaseKey,
  sidelessShortcut,
  type HookRecording,
} from "./shortcutKeys";
import { bindingHelpKey, bindingLine, useShortcutService } from "./shortcutService";

export interface ShortcutInputProps {
  id: string;
  descriptionMode?: "tooltip" | "inline";
  grouped?: boolean;
}

export function ShortcutInput(props: ShortcutInputProps) {
  const { settings } = useSettings();
  const service = useShortcutService();
  if (service?.provider === "portal") return <PortalShortcutRow {...props} service={service} />;
  if (service?.provider === "none") return <CommandLineRow {...props} service={service} />;
  return settings?.keyboard_implementation === "quiro_keys" ? (
    <QuiroKeysShortcutInput {...props} />
  ) : (
    <GlobalShortcutInput {...props} />
  );
}

const errorText = (error: unknown) => (error instanceof Error ? String(error) : String(error));

// Writes the new shortcut; after a refusal puts the previous one back.
async function commitShortcut(
  updateBinding: (id: string, text: string) => Promise<void>,
  id: string,
  text: string,
  previous: string,
  t: (key: string, options?: Record<string, unknown>) => string,
) {
  try {
    await updateBinding(id, text);
  } catch (error) {
    if (isHeldRefusal(error)) {
      toast.error(t("settings.general.shortcut.held.title"), {
        description: t("settings.general.shortcut.held.refused", { shortcut: formatShortcut(text) }),
      });
    } else {
      toast.error(t("settings.general.shortcut.errors.set", { error: errorText(error) }));
    }
    if (previous) {
      try {
        await updateBinding(id, previous);
      } catch {
        toast.error(t("settings.general.shortcut.errors.reset"));
      }
    }
  }
}

async function restoreShortcut(updateBinding: (id: string, text: string) => Promise<void>, id: string, previous: string, t: (key: string) => string) {
  if (!previous) return;
  try {
    await updateBinding(id, previous);
  } catch {
    toast.error(t("settings.general.shortcut.errors.restore"));
  }
}

// The frame shared by both recorders: the row, the box and the reset button, or the texts
// shown while the bindings are not known.
function ShortcutRow({
  id,
  descriptionMode,
  grouped,
  recording,
  shown,
  onStart,
  box,
}: ShortcutInputProps & {
  recording: boolean;
  shown: string;
  onStart: () => void;
  box: React.RefObject<HTMLButtonElement | null>;
}) {
  const { t } = useTranslation();
  const { settings, isLoading, isUpdating, resetBinding, updateBinding } = useSettings();
  const held = useHeldShortcuts((state) => state.held.find((entry) => entry.binding_id === id));
  const bindings = settings?.bindings ?? {};
  const binding = bindings[id];
  const names = useNewSettingRowNames();
  const boxTextId = useId();
  const fallbackTitle = t("settings.general.shortcut.title");
  const fallbackDescription = t("settings.general.shortcut.description");
  if (isLoading || !binding) {
    const none = Object.keys(bindings).length === 0;
    const text = isLoading ? t("settings.general.shortcut.loading") : t("settings.general.shortcut.none");
    return (
      <SettingRow
        title={fallbackTitle}
        description={isLoading || none ? fallbackDescription : t("settings.general.shortcut.notFound")}
        descriptionMode={descriptionMode}
        grouped={grouped}
      >
        <span className="text-sm text-muted">{text}</span>
      </SettingRow>
    );
  }
  const title = t(`settings.general.shortcut.bindings.${id}.name`, { defaultValue: binding.name });
  const description = t(`settings.general.shortcut.bindings.${id}.description`, { defaultValue: binding.description });
  return (
    <>
      <SettingRow title={title} description={description} descriptionMode={descriptionMode} grouped={grouped} names={names}>
        <div className="flex items-center gap-1">
          <button
            ref={box}
            type="button"
            aria-labelledby={`${names.titleId} ${boxTextId}`}
            aria-describedby={names.descriptionId}
            data-shortcut-box={id}
            onClick={() => {
              if (!recording) onStart();
            }}
            className={`min-w-[120px] rounded-md border px-2 py-1 text-sm font-semibold transition-all ${
              recording
                ? "border-logo-primary bg-logo-primary/30 ring-2 ring-logo-primary/40"
                : "border-mid-gray/80 bg-mid-gray/10 hover:border-logo-primary hover:bg-logo-primary/10"
            }`}
          >
            <span id={boxTextId}>{recording ? shown || t("settings.general.shortcut.pressKeys") : formatShortcut(binding.current_binding)}</span>
          </button>
          {!recording && hasSidedModifier(binding.current_binding) && (
            <button
              type="button"
              title={t("settings.general.shortcut.eitherSideHint")}
              disabled={isUpdating(`binding_${id}`)}
              onClick={() =>
                void commitShortcut(updateBinding, id, sidelessShortcut(binding.current_binding), binding.current_binding, t)
              }
              className="rounded-md border border-mid-gray/80 px-2 py-1 text-xs hover:border-logo-primary hover:bg-logo-primary/10 disabled:opacity-50"
            >
              {t("settings.general.shortcut.eitherSide")}
            </button>
          )}
          <ResetButton
            ariaLabel={t("settings.general.shortcut.reset", { name: title })}
            disabled={isUpdating(`binding_${id}`)}
            onClick={() => void resetBinding(id)}
          />
        </div>
      </SettingRow>
      {held && !recording && (
        <p role="status" className="flex items-center gap-2 px-4 pb-3 text-sm text-warning">
          <TriangleAlert width={14} height={14} className="shrink-0" />
          {t("settings.general.shortcut.held.row", { shortcut: formatShortcut(held.shortcut) })}
        </p>
      )}
    </>
  );
}

// KDE's portal binds nothing itself: until it reports keys, the user assigns them in System
// Settings, where the shortcuts are listed under the application's name.
function portalHintKey(service: ShortcutServiceStatus, trigger: string | undefined): string {
  if (!trigger && service.desktop === "kde") return "settings.general.shortcut.portal.kde";
  return "settings.general.shortcut.portal.hint";
}

// Under the desktop portal the desktop owns the trigger: the row shows what it assigned, and the
// user changes it in the desktop's settings (a bind from here would prompt again).
function PortalShortcutRow({ id, descriptionMode, grouped, service }: ShortcutInputProps & { service: ShortcutServiceStatus }) {
  const { t } = useTranslation();
  const { settings } = useSettings();
  const binding = settings?.bindings?.[id];
  const title = t(`settings.general.shortcut.bindings.${id}.name`, { defaultValue: binding?.name ?? id });
  const description = t(`settings.general.shortcut.bindings.${id}.description`, { defaultValue: binding?.description ?? "" });
  const trigger = service.triggers[id];
  return (
    <SettingRow title={title} description={description} descriptionMode={descriptionMode} grouped={grouped}>
      <div className="flex flex-col items-end gap-1">
        <span data-shortcut-box={id} className="min-w-[120px] rounded-md border border-mid-gray/80 bg-mid-gray/10 px-2 py-1 text-center text-sm font-semibold">
          {trigger || t("settings.general.shortcut.portal.unassigned")}
        </span>
        <span className="text-xs text-muted">{t(portalHintKey(service, trigger))}</span>
      </div>
    </SettingRow>
  );
}

// Without global shortcuts only the desktop's own shortcut settings can start the binding's
// action, through the command line shown here.
function CommandLineRow({ id, descriptionMode, grouped, service }: ShortcutInputProps & { service: ShortcutServiceStatus }) {
  const { t } = useTranslation();
  const { settings } = useSettings();
  const binding = settings?.bindings?.[id];
  const title = t(`settings.general.shortcut.bindings.${id}.name`, { defaultValue: binding?.name ?? id });
  const command = service.commands.find((line) => line.id === id)?.command;
  return (
    <SettingRow title={title} description={t(bindingHelpKey(service))} descriptionMode={descriptionMode} grouped={grouped}>
      {command && (
        <code data-shortcut-command={id} className="rounded bg-mid-gray/10 px-1 font-mono text-sm break-all select-all" dir="ltr">
          {bindingLine(service, command, binding?.current_binding)}
        </code>
      )}
    </SettingRow>
  );
}

export function GlobalShortcutInput(props: ShortcutInputProps) {
  const { id } = props;
  const { t } = useTranslation();
  const { settings, updateBinding } = useSettings();
  const [recording, setRecording] = useState(false);
  const [keys, setKeys] = useState(EMPTY_RECORDING);
  const keysRef = useRef(EMPTY_RECORDING);
  const previous = useRef("");
  const box = useRef<HTMLButtonElement>(null);

  const start = () => {
    void commands.suspendAllBindings().catch((error) => console.error("Failed to suspend bindings:", error));
    previous.current = settings?.bindings?.[id]?.current_binding ?? "";
    keysRef.current = EMPTY_RECORDING;
    setKeys(EMPTY_RECORDING);
    setRecording(true);
  };

  useEffect(() => {
    if (!recording) return;
    let finished = false;
    const finish = () => {
      finished = true;
      void commands.resumeAllBindings().catch((error) => console.error("Failed to resume bindings:", error));
      keysRef.current = EMPTY_RECORDING;
      setKeys(EMPTY_RECORDING);
      previous.current = "";
      setRecording(false);
    };
    // The recording ends with the stored shortcut kept: by Escape, by Tab moving the focus on
    // (its default is left to happen), or by the focus leaving the box.
    const keepPrevious = () => {
      if (finished) return;
      const prior = previous.current;
      finished = true;
      void restoreShortcut(updateBinding, id, prior, t).finally(finish);
    };
    const onDown = (event: KeyboardEvent) => {
      if (finished || event.repeat) return;
      const leaving = leavesRecorder(keysRef.current.held, keyName(event));
      if (leaving) {
        if (leaving === "escape") event.preventDefault();
        keepPrevious();
        return;
      }
      event.preventDefault();
      keysRef.current = pressKey(keysRef.current, keyName(event));
      setKeys(keysRef.current);
    };
    const onBlur = () => keepPrevious();
    const onUp = (event: KeyboardEvent) => {
      if (finished) return;
      event.preventDefault();
      const out = releaseKey(keysRef.current, keyName(event));
      keysRef.current = out.state;
      setKeys(out.state);
      if (out.commit === undefined) return;
      const prior = previous.current;
      finished = true;
      void commitShortcut(updateBinding, id, out.commit, prior, t).finally(finish);
    };
    const onClick = (event: MouseEvent) => {
      if (finished || (box.current && box.current.contains(event.target as Node))) return;
      const prior = previous.current;
      finished = true;
      void restoreShortcut(updateBinding, id, prior, t).finally(finish);
    };
    window.addEventListener("keydown", onDown, true);
    window.addEventListener("keyup", onUp, true);
    window.addEventListener("click", onClick, true);
    const field = box.current;
    field?.addEventListener("blur", onBlur);
    return () => {
      window.removeEventListener("keydown", onDown, true);
      window.removeEventListener("keyup", onUp, true);
      window.removeEventListener("click", onClick, true);
      field?.removeEventListener("blur", onBlur);
      // The row went away while recording: the bindings must not stay suspended.
      if (!finished) void commands.resumeAllBindings().catch((error) => console.error("Failed to resume bindings:", error));
    };
  }, [recording, id, t, updateBinding]);

  const shown = keys.recorded.length > 0 ? formatShortcut(keys.recorded.join("+")) : "";
  return <ShortcutRow {...props} recording={recording} shown={shown} onStart={start} box={box} />;
}

export function QuiroKeysShortcutInput(props: ShortcutInputProps) {
  const { id } = props;
  const { t } = useTranslation();
  const { settings, updateBinding } = useSettings();
  const [recording, setRecording] = useState(false);
  const [display, setDisplay] = useState("");
  const previous = useRef("");
  const box = useRef<HTMLButtonElement>(null);

  const start = async () => {
    previous.current = settings?.bindings?.[id]?.current_binding ?? "";
    try {
      const result = await commands.startQuiroKeysRecording(id);
      if (result.status === "error") {
        toast.error(
          result.error.includes("secure-input-active")
            ? t("secureInput.recorderBlockedToast")
            : t("settings.general.shortcut.errors.set", { error: result.error }),
        );
        return;
      }
    } catch (error) {
      toast.error(t("settings.general.shortcut.errors.set", { error: errorText(error) }));
      return;
    }
    setDisplay("");
    setRecording(true);
  };

  useEffect(() => {
    if (!recording) return;
    let finished = false;
    let state: HookRecording = EMPTY_HOOK_RECORDING;
    const stop = () => void commands.stopQuiroKeysRecording().catch((error) => console.error("Failed to stop key recording:", error));
    const keepPrevious = () => {
      if (finished) return;
      finished = true;
      unlisten();
      stop();
      void restoreShortcut(updateBinding, id, previous.current, t).finally(() => setRecording(false));
    };
    const unlisten = listenEvent<QuiroKeysEvent>("quiro-keys-event", (payload) => {
      if (finished) return;
      // Escape alone and Tab (with Shift at most) end the recording, as in the page's recorder.
      if (hookLeavesRecorder(payload)) return keepPrevious();
      const out = hookEvent(state, payload);
      state = out.state;
      setDisplay(state.display);
      if (out.commit === undefined) return;
      finished = true;
      const prior = previous.current;
      void commitShortcut(updateBinding, id, out.commit, prior, t).finally(() => {
        unlisten();
        stop();
        setRecording(false);
      });
    });
    const onClick = (event: MouseEvent) => {
      if (box.current && box.current.contains(event.target as Node)) return;
      keepPrevious();
    };
    const field = box.current;
    field?.addEventListener("blur", keepPrevious);
    window.addEventListener("click", onClick, true);
    return () => {
      window.removeEventListener("click", onClick, true);
      field?.removeEventListener("blur", keepPrevious);
      if (!finished) {
        finished = true;
        unlisten();
        stop();
      }
    };
  }, [recording, id, t, updateBinding]);

  return (
    <ShortcutRow {...props} recording={recording} shown={formatShortcut(display)} onStart={() => void start()} box={box} />
  );
}
