// A recording's player: fetched on the first press of play, one player of the section playing
// at a time, with a slider that moves the audio only when a drag ends.
import { Pause, Play } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { formatPlayerTime, sliderFill } from "./historyFormat";

// The audio element that played last, so that starting another pauses it.
let playingNow: HTMLAudioElement | null = null;

export function AudioPlayer({ loadSource }: { loadSource: () => Promise<string | null> }) {
  const { t } = useTranslation();
  const audio = useRef<HTMLAudioElement>(null);
  const [playing, setPlaying] = useState(false);
  const [duration, setDuration] = useState(0);
  const [current, setCurrent] = useState(0);
  const [dragging, setDragging] = useState(false);
  const [source, setSource] = useState<string | null>(null);
  const [sourceLoading, setSourceLoading] = useState(false);
  const dragPosition = useRef(0);
  // Read by the slider's change handler, which may run before the drag state is drawn.
  const draggingNow = useRef(false);
  const startDrag = () => {
    draggingNow.current = true;
    dragPosition.current = audio.current?.currentTime ?? current;
    setDragging(true);
  };

  // In-memory recordings are released when the source changes and when the player goes away.
  useEffect(() => {
    return () => {
      if (source?.startsWith("blob:")) URL.revokeObjectURL(source);
    };
  }, [source]);

  // A fresh source starts playing by itself.
  useEffect(() => {
    const element = audio.current;
    if (!source || !element) return;
    play(element).catch((error) => console.error("Auto-play failed:", error));
  }, [source]);

  // While playing and not dragging, the shown time follows the audio on every frame.
  useEffect(() => {
    if (!playing || dragging) return;
    let frame = 0;
    const follow = () => {
      if (audio.current) setCurrent(audio.current.currentTime);
      frame = requestAnimationFrame(follow);
    };
    frame = requestAnimationFrame(follow);
    return () => cancelAnimationFrame(frame);
  }, [playing, dragging]);

  // A drag ends wherever the mouse or touch is released.
  useEffect(() => {
    if (!dragging) return;
    const release = () => {
      draggingNow.current = false;
      setDragging(false);
      if (audio.current) audio.current.currentTime = dragPosition.current;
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

  async function play(element: HTMLAudioElement) {
    if (playingNow && playingNow !== element) playingNow.pause();
    playingNow = element;
    await element.play();
  }

  const press = async () => {
    const element = audio.current;
    if (!element) return;
    if (!source) {
      setSourceLoading(true);
      const url = await loadSource();
      setSourceLoading(false);
      if (url) setSource(url);
      return;
    }
    if (playing) {
      element.pause();
      return;
    }
    play(element).catch((error) => console.error("Playback failed:", error));
  };

  const fill = sliderFill(current, duration);
  const track = `linear-gradient(to right, #6366f1 0%, #6366f1 ${fill}%, rgba(128, 128, 128, 0.2) ${fill}%, rgba(128, 128, 128, 0.2) 100%)`;

  return (
    <div className="flex items-center gap-2 text-xs text-text/70">
      <audio
        ref={audio}
        src={source ?? undefined}
        preload="metadata"
        onLoadedMetadata={(event) => {
          const d = event.currentTarget.duration;
          setDuration(Number.isFinite(d) ? d : 0);
          setCurrent(0);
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
        value={current}
        aria-label={t("settings.history.position")}
        onMouseDown={startDrag}
        onTouchStart={startDrag}
        onChange={(event) => {
          const value = Number(event.target.value);
          setCurrent(value);
          if (draggingNow.current) dragPosition.current = value;
          else if (audio.current) audio.current.currentTime = value;
        }}
        style={{ background: track }}
        className={`h-1 flex-1 cursor-pointer appearance-none rounded-full ${fill >= 99.5 ? "[&::-webkit-slider-thumb]:translate-x-[2px]" : ""}`}
      />
      <span className="w-10 text-end tabular-nums">{formatPlayerTime(duration)}</span>
    </div>
  );
}
