// The card inside the floating overlay panel: level bars while recording, a spinner while
// working, and the live text while a streaming model listens. Everything it shows comes from
// events; its only control is cancel.
import { useEffect, useLayoutEffect, useReducer, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { getLanguageDirection } from "../i18n/languages";
import { syncLanguageFromSettings } from "../i18n";
import { commands, listenEvent } from "../lib/native";
import { applyTheme, isTheme } from "../lib/theme";
import type { StreamPhaseEvent, StreamTextEvent } from "../lib/types";
import { barHeight, formatElapsed } from "./levels";
import { hasText, initialOverlayState, isOverlayMode, overlayReducer, timerRuns, type OverlayState } from "./overlayState";

function CancelButton() {
  const { t } = useTranslation();
  return (
    <button
      type="button"
      className="sx"
      aria-label={t("common.cancel")}
      tabIndex={-1}
      onMouseDown={(event) => event.preventDefault()}
      onClick={() => void commands.cancelOperation().catch(() => {})}
    >
      <svg viewBox="0 0 16 16" aria-hidden="true">
        <path d="M4 4 L12 12 M12 4 L4 12" stroke="currentColor" strokeWidth="1.6" strokeLinecap="round" fill="none" />
      </svg>
    </button>
  );
}

function RecordingRow({ ready, bars, timer }: { ready: boolean; bars: number[]; timer: string | null }) {
  const stateClass = ready ? "ready" : "arming";
  return (
    <div className="sbase">
      <div className="sbase-l">
        <span className={`sdot ${stateClass}`} />
      </div>
      <div className={`swave ${stateClass}`}>
        {bars.map((level, i) => (
          <span key={i} className="sbar" style={ready ? { height: `${barHeight(level)}px` } : undefined} />
        ))}
      </div>
      <div className="sbase-r">
        {timer !== null && <span className="stimer">{timer}</span>}
        <CancelButton />
      </div>
    </div>
  );
}

function WorkingRow({ label }: { label: string }) {
  return (
    <div className="sbase">
      <div className="sbase-l">
        <span className="sspinner" />
      </div>
      <div className="swork-label">{label}</div>
      <div className="sbase-r">
        <CancelButton />
      </div>
    </div>
  );
}

function LiveText({ committed, tentative, working }: { committed: string; tentative: string; working: boolean }) {
  const box = useRef<HTMLDivElement>(null);
  const followBottom = useRef(true);
  const [overflowing, setOverflowing] = useState(false);

  useLayoutEffect(() => {
    const element = box.current;
    if (!element) return;
    setOverflowing(element.scrollHeight > element.clientHeight + 1);
    if (followBottom.current) element.scrollTop = element.scrollHeight;
  }, [committed, tentative]);

  return (
    <div className="stext">
      <div className="stext-clip">
        <div
          ref={box}
          className={`stext-cap${overflowing ? " overflowing" : ""}`}
          onScroll={(event) => {
            const e = event.currentTarget;
            followBottom.current = e.scrollHeight - e.scrollTop - e.clientHeight <= 16;
          }}
        >
          <p>
            <span className="committed">{committed.length > 0 ? `${committed} ` : ""}</span>
            <span className="tentative">{tentative}</span>
            {!working && <span className="scaret" />}
          </p>
        </div>
      </div>
    </div>
  );
}

export default function RecordingOverlay() {
  const { t, i18n } = useTranslation();
  const [state, dispatch] = useReducer(overlayReducer, initialOverlayState);

  useEffect(() => {
    const releases = [
      listenEvent<unknown>("show-overlay", (word) => {
        if (!isOverlayMode(word)) return;
        dispatch({ type: "show-begin", mode: word });
        void (async () => {
          await syncLanguageFromSettings();
          let position: "top" | "bottom" | null = null;
          try {
            const result = await commands.getAppSettings();
            if (result.status === "ok") position = result.data.overlay_position === "top" ? "top" : "bottom";
          } catch {
            // The card keeps its last position.
          }
          dispatch({ type: "show-end", mode: word, position });
        })();
      }),
      listenEvent("hide-overlay", () => dispatch({ type: "hide" })),
      listenEvent("recording-ready", () => dispatch({ type: "ready" })),
      listenEvent<number[]>("mic-level", (payload) =>
        dispatch({ type: "levels", payload: Array.isArray(payload) ? payload : [] }),
      ),
      listenEvent<StreamTextEvent>("stream-text-event", (payload) => dispatch({ type: "text", payload })),
      listenEvent<StreamPhaseEvent>("stream-phase-event", (payload) => dispatch({ type: "phase", payload })),
      listenEvent<unknown>("theme-changed", (theme) => {
        if (isTheme(theme)) applyTheme(theme);
      }),
    ];
    return () => releases.forEach((release) => release());
  }, []);

  const running = timerRuns(state);
  useEffect(() => {
    if (!running) return;
    const timer = window.setInterval(() => dispatch({ type: "tick" }), 1000);
    return () => window.clearInterval(timer);
  }, [running]);

  const dir = getLanguageDirection(i18n.language);
  // What the card shows, said by a screen reader in the page's language: the region stays in the
  // page so that each change of its text is announced.
  const working = state.mode === "streaming" ? state.phase === "working" : state.mode === "transcribing" || state.mode === "processing";
  const polishing = state.mode === "streaming" ? state.workKind === "polishing" : state.mode === "processing";
  const spoken = !state.visible ? "" : working ? t(polishing ? "overlay.processing" : "overlay.transcribing") : t("overlay.recording");
  return (
    <>
      <p role="status" lang={i18n.language} dir={dir} className="ov-status">
        {spoken}
      </p>
      {state.visible && <OverlayCard state={state} dir={dir} />}
    </>
  );
}

function OverlayCard({ state, dir }: { state: OverlayState; dir: "ltr" | "rtl" }) {
  const { t } = useTranslation();

  if (state.mode !== "streaming") {
    const working = state.mode === "transcribing" || state.mode === "processing";
    return (
      <div className={`ov-stage ov-fade show ${state.position}`} dir={dir}>
        <div className={`scard compact${working ? " cworking" : ""}`}>
          {working ? (
            <WorkingRow label={t(state.mode === "processing" ? "overlay.processing" : "overlay.transcribing")} />
          ) : (
            <RecordingRow ready={state.ready} bars={state.bars} timer={null} />
          )}
        </div>
      </div>
    );
  }

  const text = hasText(state);
  const working = state.phase === "working";
  const cardClass = `scard${text ? " open" : ""}${working && !text ? " working" : ""}`;
  return (
    <div className={`ov-stage ${state.position}`} dir={dir}>
      <div key={state.generation} className={cardClass}>
        <LiveText key={state.generation} committed={state.text.committed} tentative={state.text.tentative} working={working} />
        {working ? (
          <WorkingRow label={t(state.workKind === "polishing" ? "overlay.processing" : "overlay.transcribing")} />
        ) : (
          <RecordingRow ready={state.ready} bars={state.bars} timer={text ? formatElapsed(state.elapsed) : null} />
        )}
      </div>
    </div>
  );
}
