// The main page's root in the browser: the toasts of the native side's error events with their
// texts, the Secure Input banner's dismissal and its return, the What's New area failing alone,
// and the interface language taken from the system when none is stored.

// The title and description of every toast drawn, oldest first.
async function toasts(page) {
  return page.locator("[data-sonner-toast]").evaluateAll((all) =>
    all.map((toast) => ({
      title: toast.querySelector("[data-title]")?.textContent ?? null,
      description: toast.querySelector("[data-description]")?.textContent ?? null,
    })).reverse(),
  );
}

const secureStatus = (extra) => ({
  enabled: true, sustained: true, culprit_pid: 4242, culprit_name: "1Password", fallback_active: true,
  covered_bindings: [], degraded_bindings: [], uncovered_bindings: ["transcribe"], recorder_blocked: false, ...extra,
});
const released = secureStatus({ enabled: false, sustained: false, culprit_pid: null, culprit_name: null, uncovered_bindings: [] });

export function rootScenarios({ baseSettings, expect, waitForCalls }) {
  return [
    ["root toasts name the failure", {}, async (page, _, shot) => {
      await page.waitForSelector("nav button");
      await page.evaluate(() => window.__emit("paste-error", null));
      await page.waitForSelector("[data-sonner-toast]");
      await page.evaluate(() => window.__emit("transcription-error", "Model is not loaded for transcription."));
      await page.waitForFunction(() => document.querySelectorAll("[data-sonner-toast]").length === 2);
      const drawn = await toasts(page);
      const want = [
        { title: "Failed to Paste Text", description: "Text could not be pasted into the active application." },
        { title: "Transcription Failed", description: "Model is not loaded for transcription." },
      ];
      expect(JSON.stringify(drawn) === JSON.stringify(want), `toasts ${JSON.stringify(drawn)}`);
      await page.waitForTimeout(500);
      await shot(page, "root-toasts");
    }],

    ["root secure input banner dismissed until the next occurrence",
      { answers: { get_secure_input_status: secureStatus() } }, async (page, _, shot) => {
        const banner = page.getByText("1Password may be blocking 1 shortcut");
        await banner.waitFor();
        await shot(page, "root-secure-input");
        await page.getByRole("button", { name: "Dismiss" }).click();
        await banner.waitFor({ state: "detached" });
        // The same condition again: it stays dismissed.
        await page.evaluate((status) => window.__emit("secure-input-changed", status), secureStatus({ degraded_bindings: ["transcribe"] }));
        await page.waitForTimeout(300);
        expect(await banner.count() === 0, "the dismissed banner came back while the condition lasted");
        // The condition ends and comes back, now for two shortcuts and no known holder.
        await page.evaluate((status) => window.__emit("secure-input-changed", status), released);
        await page.evaluate((status) => window.__emit("secure-input-changed", status),
          secureStatus({ culprit_pid: null, culprit_name: null, uncovered_bindings: ["transcribe", "cancel"] }));
        await page.getByText("Another application is holding the keyboard and blocking 2 shortcuts").waitFor();
        await page.evaluate((status) => window.__emit("secure-input-changed", status), released);
        await page.getByText("Another application is holding the keyboard and blocking 2 shortcuts").waitFor({ state: "detached" });
      }],

    // The release note's dialog cannot take the focus: its area fails alone, the failure goes to
    // the log, and the rest of the page stays usable.
    ["root what's new failing alone",
      {
        settings: baseSettings({ whats_new_last_seen_version: "0.2.0" }),
        init: () => {
          const focus = HTMLElement.prototype.focus;
          HTMLElement.prototype.focus = function (...args) {
            if (this.closest('[role="dialog"]')) throw new Error("the dialog cannot take the focus");
            return focus.apply(this, args);
          };
        },
      },
      async (page) => {
        const logged = await waitForCalls(page, "plugin:log|log");
        await page.waitForFunction(() =>
          window.__callsOf("plugin:log|log").some((args) => String(args.message).startsWith("Error rendering What's New:")));
        const line = (await page.evaluate(() => window.__callsOf("plugin:log|log")))
          .find((args) => String(args.message).startsWith("Error rendering What's New:"));
        expect(line.level === 5 && line.message.includes("the dialog cannot take the focus"), `log ${JSON.stringify(line)} of ${logged.length}`);
        expect(await page.locator('[role="dialog"]').count() === 0, "the failed dialog is still drawn");
        await page.locator("nav button", { hasText: "About" }).click();
        await page.getByText("Theme").first().waitFor();
      }],

    ["root language follows the system when none is stored",
      { settings: baseSettings({ app_language: "" }), answers: { "plugin:os|locale": "de-DE" } }, async (page, _, shot) => {
        await page.waitForFunction(() => document.documentElement.lang === "de");
        await page.locator("nav button", { hasText: "Allgemein" }).waitFor();
        await shot(page, "root-system-language-de");
      }],
    ["root language stays English for a stored language it does not know",
      { settings: baseSettings({ app_language: "tlh" }), answers: { "plugin:os|locale": "de-DE" } }, async (page) => {
        await page.waitForSelector("nav button");
        await waitForCalls(page, "get_app_settings");
        await page.waitForTimeout(300);
        expect(await page.evaluate(() => document.documentElement.lang) === "en", "the page left English");
        expect(await page.locator("nav button").first().textContent() === "General", "the sidebar left English");
      }],
  ];
}
