// The About section, the footer's update control and the What's New dialog.
export function aboutScenarios({ baseSettings, calls, expect, keyboardWalk, openSection, waitForCalls }) {
  const open = (page) => openSection(page, "About");
  const folders = { get_app_dir_path: "/home/user/.local/share/com.parlen.desktop", get_log_dir_path: "/home/user/.local/share/com.parlen.desktop/logs" };
  const footer = (page) => page.locator("footer");
  return [
    ...["light", "dark"].map((scheme) => [
      `about screenshot ${scheme}`,
      { scheme, settings: baseSettings({ theme: scheme }), answers: folders },
      async (page, _, shot) => {
        await open(page);
        await page.getByText("/home/user/.local/share/com.parlen.desktop/logs").waitFor();
        await shot(page, `about-${scheme}`);
      },
    ]),

    ["about choosing Dark turns the page dark before the setting is stored", { answers: folders }, async (page) => {
      await open(page);
      await page.evaluate(() => {
        window.__handlers.change_theme_setting = () => new Promise((resolve) => (window.__releaseTheme = resolve));
      });
      await page.locator("button:has-text('System')").click();
      await page.getByRole("option", { name: "Dark" }).click();
      await page.waitForFunction(() => document.documentElement.dataset.theme === "dark");
      expect(await page.evaluate(() => typeof window.__releaseTheme === "function"), "the write is still pending");
      await page.evaluate(() => window.__releaseTheme(null));
    }],

    ["about language choice switches the interface at once", { answers: folders }, async (page) => {
      await open(page);
      await page.locator("button:has-text('English (English)')").click();
      await page.getByRole("option", { name: "Deutsch (German)" }).click();
      await page.waitForFunction(() => document.documentElement.lang === "de");
      const sent = await waitForCalls(page, "change_app_language_setting");
      expect(sent[0].language === "de", `sent ${sent[0].language}`);
    }],

    ["about a failing data folder shows its error while the log folder still shows", {
      answers: { get_log_dir_path: "/var/log/parlen" },
    }, async (page) => {
      await page.evaluate(() => {
        window.__handlers.get_app_dir_path = () => Promise.reject("Could not resolve the home folder");
      });
      await open(page);
      await page.getByText("Error loading directory: Could not resolve the home folder").waitFor();
      await page.getByText("/var/log/parlen").waitFor();
      expect((await page.getByText("App Data Directory").count()) === 0, "the data-folder row is replaced");
    }],

    ["about keyboard walk", { answers: folders }, async (page) => {
      await open(page);
      await page.getByText("/home/user/.local/share/com.parlen.desktop/logs").waitFor();
      const walk = await keyboardWalk(page);
      expect(walk.missing.length === 0, `not reachable: ${walk.missing.join(", ")}`);
      expect(walk.ringless.length === 0, `no focus ring: ${walk.ringless.join(", ")}`);
      await page.getByRole("button", { name: "Open" }).first().focus();
      await page.keyboard.press("Enter");
      await waitForCalls(page, "open_app_data_dir");
    }],

    ["updates disabled settings read Update Checking Disabled and ignore the tray", { settings: baseSettings({ update_checks_enabled: false }) }, async (page) => {
      await footer(page).getByText("Update Checking Disabled").waitFor();
      // The update control sits on the footer's end side; the model selector on its start side is a button of its own.
      expect((await footer(page).locator(":scope > div").last().getByRole("button").count()) === 0, "not clickable");
      await page.evaluate(() => window.__emit("check-for-updates", null));
      await page.waitForTimeout(200);
      expect((await calls(page, "plugin:updater|check")).length === 0, "no check");
    }],

    ["updates a manual check that finds nothing reads Up to date, then Check for updates", {}, async (page) => {
      await footer(page).getByRole("button", { name: "Check for updates" }).waitFor();
      expect((await calls(page, "plugin:updater|check")).length === 1, "one check at start");
      await page.evaluate(() => window.__emit("check-for-updates", null));
      await footer(page).getByText("Up to date").waitFor();
      await footer(page).getByRole("button", { name: "Check for updates" }).waitFor({ timeout: 5000 });
    }],

    ["updates download progress, install and restart", {
      answers: { "plugin:updater|check": { rid: 7, version: "0.4.0", currentVersion: "0.3.1", rawJson: {} } },
    }, async (page) => {
      await page.evaluate(() => {
        window.__handlers["plugin:updater|download_and_install"] = ({ onEvent }) =>
          new Promise((resolve) => {
            window.__download = { onEvent, resolve };
          });
        window.__handlers["plugin:process|restart"] = () => null;
      });
      const button = footer(page).getByRole("button", { name: "Update available" });
      await button.click();
      await page.waitForFunction(() => window.__download);
      await footer(page).getByText("Preparing...").waitFor();
      await page.evaluate(() => {
        const { onEvent } = window.__download;
        window.__emit(onEvent, { event: "Started", data: { contentLength: 1000 } });
        window.__emit(onEvent, { event: "Progress", data: { chunkLength: 50 } });
      });
      await footer(page).getByText("Downloading...   5%").waitFor();
      await footer(page).getByRole("progressbar").waitFor();
      await page.evaluate(() => window.__emit(window.__download.onEvent, { event: "Progress", data: { chunkLength: 950 } }));
      await footer(page).getByText("Installing...").waitFor();
      await page.evaluate(() => window.__download.resolve(null));
      await waitForCalls(page, "plugin:process|restart");
      const args = await calls(page, "plugin:updater|download_and_install");
      expect(args[0].rid === 7, "the found update is installed");
    }],

    ["updates a portable install explains the manual update", {
      answers: { "plugin:updater|check": { version: "0.4.0", rawJson: {} }, is_portable: true },
    }, async (page) => {
      await footer(page).getByRole("button", { name: "Update available" }).click();
      await page.getByRole("dialog").getByText("Manual update required").waitFor();
      await page.getByRole("button", { name: "Open parlen.app" }).click();
      const opened = await waitForCalls(page, "plugin:opener|open_url");
      expect(opened[0].url === "https://parlen.app/download", `opened ${opened[0].url}`);
      expect((await calls(page, "plugin:updater|download_and_install")).length === 0, "nothing downloaded");
    }],

    ["whats new shows the 0.3.0 note once and stores it as seen", { settings: baseSettings({ whats_new_last_seen_version: "0.2.9" }) }, async (page) => {
      const dialog = page.getByRole("dialog");
      // Titled with the running version; the note shown and stored is the newest up to it.
      await dialog.getByText("New in Parlen v0.3.1").waitFor();
      const focused = await page.evaluate(() => document.activeElement?.getAttribute("aria-label"));
      expect(focused === "Close", `focus on ${focused}`);
      await page.keyboard.press("Tab");
      expect((await page.evaluate(() => document.activeElement?.getAttribute("aria-label"))) === "Close", "Tab stays in the dialog");
      await page.keyboard.press("Escape");
      await dialog.waitFor({ state: "detached" });
      const stored = await waitForCalls(page, "change_whats_new_last_seen_version_setting");
      expect(stored[0].version === "0.3.0", `stored ${stored[0].version}`);
    }],

    ["whats new stays closed for an unparsable running version", {
      settings: baseSettings({ whats_new_last_seen_version: "" }),
      answers: { "plugin:app|version": "dev" },
    }, async (page) => {
      await page.locator("nav button").first().waitFor();
      await page.waitForTimeout(300);
      expect((await page.getByRole("dialog").count()) === 0, "no dialog");
    }],
  ];
}
