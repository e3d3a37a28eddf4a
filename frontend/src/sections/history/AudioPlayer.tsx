// A recording's player: the recording is fetched as soon as its row comes into view, so its
// length shows before it plays and a press of play starts it at once (a web view lets a page
// start sound only within the press itself). The audio element is given the recording only at
// that first press: WebKitGTK's player, made ready (paused) when the source is set, starts its
// sound late by as long as it sat ready, seconds after a row shown a while ago. One player of
// the section plays at a time; the slider moves the audio only when a drag ends.
import { Pause, Play } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { formatPlayerTime, sliderFill } from "./historyFormat";
import type { Recording } from "./recordingSource";
import { trackGradient } from "../../lib/bidi";
import { getLanguageDirection } from "../../i18n/languages";

// The audio element that played last, so that starting another pauses it.
let playingNow: HTMLAudioElement | null = null;

const knownLength = (seconds: number | null | undefined) => (seconds != null && Number.isFinite(seconds) && seconds > 0 ? seconds : 0);

export function AudioPlayer({ loadSource }: { loadSource: () => Promise<Recording | null> }) {
  const { t, i18n } = useTranslation();
  const audio = useRef<HTMLAudioElement>(null);
  const box = useRef<HTMLDivElement>(null);
  const [playing, setPlaying] = useState(false);
  const [duration, setDuration] = useState(0);
  const [current, setCurrent] = useState(0);
  const [dragging, setDragging] = useState(false);
  const [source, setSource] = useState<string | null>(null);
  const [sourceLoading, setSourceLoading] = useState(false);
  const [failed, setFailed] = useState(false);
  const dragPosition = useRef(0);
  // Where a press starts playing when the slider was moved before the audio had its source.
  const startAt = useRef(0);
  // One fetch per player, shared by the view watch and an early press.
  const fetching = useRef<Promise<string | null> | null>(null);
  const gone = useRef(false);
  // Read by the slider's change handler, which may run before the drag state is drawn.
  const draggingNow = useRef(false);
  const startDrag = () => {
    draggingNow.current = true;
    dragPosition.current = audio.current?.currentTime ?? current;
    setDragging(true);
  };
  const showTime = (seconds: number) => setCurrent(duration > 0 ? Math.min(Math.max(seconds, 0), duration) : 0);

  const fetchSource = () => {
    if (!fetching.current) {
      setSourceLoading(true);
      fetching.current = loadSource().then((recording) => {
        if (gone.current) {
          if (recording?.url.startsWith("blob:")) URL.revokeObjectURL(recording.url);
          return null;
        }
        setSourceLoading(false);
        if (!recording) {
          // Not fetched: the next press tries again.
          fetching.current = null;
          return null;
        }
        const length = knownLength(recording.duration);
        if (length > 0) setDuration(length);
        setSource(recording.url);
        return recording.url;
      });
    }
    return fetching.current;
  };

  // The recording is fetched once the player comes near the visible part of the list.
  useEffect(() => {
    gone.current = false;
    const element = box.current;
    if (!element || typeof IntersectionObserver === "undefined") {
      void fetchSource();
      return () => {
        gone.current = true;
      };
    }
    const observer = new IntersectionObserver(
      (seen) => {
        if (!seen.some((s) => s.isIntersecting)) return;
        observer.disconnect();
        void fetchSource();
      },
      { rootMargin: "200px" },
    );
    observer.observe(element);
    return () => {
      observer.disconnect();
      gone.current = true;
    };
  }, []);

  // Moves the audio, or, before it has its source, the position the first press starts from.
  const seek = (seconds: number) => {
    const element = audio.current;
    if (element?.getAttribute("src")) element.currentTime = seconds;
    else startAt.current = seconds;
  };

  // In-memory recordings are released when the source changes and when the player goes away.
  useEffect(() => {
    return () => {
      if (source?.startsWith("blob:")) URL.revokeObjectURL(source);
    };
  }, [source]);

  // While playing and not dragging, the shown time follows the audio on every frame.
  useEffect(() => {
    if (!playing || dragging) return;
    let frame = 0;
    const follow = () => {
      if (audio.current) showTime(audio.current.currentTime);
      frame = requestAnimationFrame(follow);
    };
    frame = requestAnimationFrame(follow);
    return () => cancelAnimationFrame(frame);
  }, [playing, dragging, duration]);

  // A drag ends wherever the mouse or touch is released.
  useEffect(() => {
    if (!dragging) return;
    const release = () => {
      draggingNow.current = false;
      setDragging(false);
      seek(dragPosition.current);
      setCurrent(dragPosition.current);
    };
    document.addEventListener("mouseup", release);
    document.addEventListener("touchend", release);
    return () => {
      document.removeEventListener("mouseup", release);
      document.removeEventListener("touchend", release);
    };
  }, [dragging]);

  useEffect(() => {
    const element = audio.current;
    return () => {
      if (element && playingNow === element) playingNow = null;
    };
  }, []);

  function play(element: HTMLAudioElement) {
    if (playingNow && playingNow !== element) playingNow.pause();
    playingNow = element;
    setFailed(false);
    element.play().catch((error) => {
      console.error("Playback failed:", error);
      setFailed(true);
    });
  }

  const press = async () => {
    const element = audio.current;
    if (!element) return;
    if (playing) {
      element.pause();
      return;
    }
    // Normally the recording is here already and plays within the press; a press that comes
    // before it arrived plays it once it has.
    const url = source ?? (await fetchSource());
    if (!url) {
      setFailed(true);
      return;
    }
    if (element.getAttribute("src") !== url) {
      element.src = url;
      if (startAt.current > 0) element.currentTime = startAt.current;
    }
    play(element);
  };

  const fill = sliderFill(current, duration);
  const track = trackGradient(i18n.language, fill, "#6366f1", "rgba(128, 128, 128, 0.2)");
  const rtl = getLanguageDirection(i18n.language) === "rtl";

  return (
    <div ref={box} className="flex flex-col gap-1">
    <div className="flex items-center gap-2 text-xs text-text/70">
      <audio
        ref={audio}
        preload="metadata"
        onLoadedMetadata={(event) => {
          // A length read from the file's header stays; the element's is used when it knows one.
          const reported = knownLength(event.currentTarget.duration);
          if (reported > 0) setDuration((known) => (known > 0 ? known : reported));
          setCurrent(0);
        }}
        onDurationChange={(event) => {
          const reported = knownLength(event.currentTarget.duration);
          if (reported > 0) setDuration((known) => (known > 0 ? known : reported));
        }}
        onPlay={() => setPlaying(true)}
        onPause={() => setPlaying(false)}
        onEnded={() => {
          setPlaying(false);
          setCurrent(duration);
        }}
      />
      <button
        type="button"
        title={playing ? t("settings.history.pause") : t("settings.history.play")}
        aria-label={playing ? t("settings.history.pause") : t("settings.history.play")}
        disabled={sourceLoading}
        onClick={() => void press()}
        className={`rounded-full p-1 text-text/80 hover:bg-mid-gray/10 disabled:opacity-50`}
      >
        {playing ? <Pause width={20} height={20} /> : <Play width={20} height={20} />}
      </button>
      <span className="w-10 tabular-nums">{formatPlayerTime(current)}</span>
      <input
        type="range"
        min={0}
        max={duration > 0 ? duration : 0}
        step={0.01}
        value={Math.min(current, duration)}
        aria-label={t("settings.history.position")}
        onMouseDown={startDrag}
        onTouchStart={startDrag}
        onChange={(event) => {
          const value = Number(event.target.value);
          setCurrent(value);
          if (draggingNow.current) dragPosition.current = value;
          else seek(value);
        }}
        style={{ background: track }}
        className={`h-1 flex-1 cursor-pointer appearance-none rounded-full ${fill >= 99.5 ? (rtl ? "[&::-webkit-slider-thumb]:-translate-x-[2px]" : "[&::-webkit-slider-thumb]:translate-x-[2px]") : ""}`}
      />
      <span className="w-10 text-end tabular-nums">{formatPlayerTime(duration)}</span>
    </div>
    {failed && (
      <p role="status" className="text-xs text-red-500">
        {t("settings.history.playbackFailed")}
      </p>
    )}
    </div>
  );
}
