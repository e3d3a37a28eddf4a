// The release note of a version in a modal dialog; its Markdown is drawn with a fixed set of
// elements, images only from the notes' folder and links opened in the browser.
import { X } from "lucide-react";
import { useEffect, useRef } from "react";
import { useTranslation } from "react-i18next";
import Markdown, { type Components } from "react-markdown";
import { shell } from "../../lib/native";
import { allowedImage, allowedLink, type ReleaseNote } from "./releaseNotes";

const ALLOWED = ["a", "blockquote", "br", "code", "em", "h1", "h2", "h3", "hr", "img", "li", "ol", "p", "pre", "strong", "ul"];

const FOCUSABLE = "a[href], button:not([disabled]), input:not([disabled]), textarea:not([disabled]), select:not([disabled]), [tabindex]:not([tabindex='-1'])";

const components: Components = {
  h1: ({ children }) => <h3 className="mt-4 mb-2 text-base font-semibold">{children}</h3>,
  h2: ({ children }) => <h3 className="mt-4 mb-2 text-[15px] font-semibold">{children}</h3>,
  h3: ({ children }) => <h3 className="mt-3 mb-1 text-sm font-semibold">{children}</h3>,
  p: ({ children }) => <p className="mb-2 text-sm leading-relaxed">{children}</p>,
  ul: ({ children }) => <ul className="mb-2 list-disc ps-5 text-sm">{children}</ul>,
  ol: ({ children }) => <ol className="mb-2 list-decimal ps-5 text-sm">{children}</ol>,
  blockquote: ({ children }) => <blockquote className="mb-2 border-s-2 border-mid-gray/40 ps-3 text-text/70">{children}</blockquote>,
  img: ({ src, alt }) =>
    typeof src === "string" && allowedImage(src) ? (
      <img src={src} alt={alt ?? ""} loading="lazy" className="mx-auto max-h-72 max-w-full" />
    ) : null,
  a: ({ href, children }) =>
    allowedLink(href) ? (
      <a
        href={href}
        className="text-logo-primary underline decoration-logo-primary/40"
        onClick={(event) => {
          event.preventDefault();
          shell.openUrl(href!).catch((error) => console.error("Failed to open release note link:", error));
        }}
      >
        {children}
      </a>
    ) : (
      <>{children}</>
    ),
  code: ({ className, children }) =>
    /language-/.test(className ?? "") ? (
      <code className="block overflow-x-auto rounded-md bg-mid-gray/10 p-2 font-mono text-xs">{children}</code>
    ) : (
      <code className="rounded bg-logo-primary/10 px-1 font-mono text-xs">{children}</code>
    ),
};

// `version` is the running version the title names; the note shown is the newest one up to it,
// which may be older (no note is written for a version without news).
export function WhatsNewDialog({ note, version, onClose }: { note: ReleaseNote; version?: string; onClose: () => void }) {
  const { t } = useTranslation();
  const box = useRef<HTMLDivElement>(null);

  useEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    const overflow = document.body.style.overflow;
    document.body.style.overflow = "hidden";
    const first = box.current?.querySelector<HTMLElement>(FOCUSABLE);
    (first ?? box.current)?.focus();
    return () => {
      document.body.style.overflow = overflow;
      before?.focus?.();
    };
  }, []);

  const onKeyDown = (event: React.KeyboardEvent) => {
    if (event.key === "Escape") {
      event.preventDefault();
      onClose();
      return;
    }
    if (event.key !== "Tab" || !box.current) return;
    const items = [...box.current.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
      (el) => el.getClientRects().length > 0 && !el.closest("[aria-hidden=true]"),
    );
    event.preventDefault();
    if (items.length === 0) {
      box.current.focus();
      return;
    }
    const at = items.indexOf(document.activeElement as HTMLElement);
    const next = event.shiftKey ? (at <= 0 ? items.length - 1 : at - 1) : at === items.length - 1 ? 0 : at + 1;
    items[next].focus();
  };

  return (
    <div className="fixed inset-0 z-[1500] flex items-center justify-center bg-black/50 p-4" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div
        ref={box}
        role="dialog"
        aria-modal="true"
        aria-labelledby="whats-new-title"
        tabIndex={-1}
        onKeyDown={onKeyDown}
        className="flex max-h-[calc(100vh-2rem)] w-full max-w-lg flex-col rounded-xl bg-background shadow-xl select-text sm:max-h-[calc(100vh-3rem)]"
      >
        <div className="flex items-center justify-between border-b border-mid-gray/20 px-5 py-3">
          <h2 id="whats-new-title" className="text-lg font-semibold">
            {t("whatsNew.title", { version: version ?? note.version })}
          </h2>
          <button type="button" title={t("common.close")} aria-label={t("common.close")} onClick={onClose} className="rounded-md p-1 hover:bg-mid-gray/20">
            <X width={18} height={18} />
          </button>
        </div>
        <div
          className="overflow-y-auto px-5 pt-2 pb-5"
          style={{ maskImage: "linear-gradient(to bottom, transparent 0, black 10px, black calc(100% - 20px), transparent 100%)" }}
        >
          <Markdown allowedElements={ALLOWED} skipHtml components={components}>
            {note.markdown}
          </Markdown>
        </div>
      </div>
    </div>
  );
}
