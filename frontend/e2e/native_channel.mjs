// The stand-ins' common half of the native side: the message channel the pages post their calls
// to, and the answers every page asks for as it starts. Playwright copies an init script by its
// source, so installNativeChannel refers to nothing outside itself and the answers travel as data.

// Runs in the page before its scripts and before the stand-in's own init script, which sets
// window.__answer(id, cmd, args) and answers each call through window.__reply(id, ok, value).
// Every call is recorded; the event plugin's calls are accepted here.
export function installNativeChannel() {
  window.__calls = [];
  window.__reply = (id, ok, value) => setTimeout(() => window.__PARLEN__.receive({ kind: "reply", id, ok, value }), 0);
  window.webkit = {
    messageHandlers: {
      parlen: {
        postMessage(text) {
          const { id, cmd, args } = JSON.parse(text);
          window.__calls.push({ cmd, args });
          if (cmd.startsWith("plugin:event|")) return window.__reply(id, true, null);
          window.__answer(id, cmd, args);
        },
      },
    },
  };
  window.__emit = (event, payload) => window.__PARLEN__.receive({ kind: "event", event, payload });
  window.__callsOf = (cmd) => window.__calls.filter((c) => c.cmd === cmd).map((c) => c.args);
}

// What the pages ask as they start, answered alike by every stand-in: a Linux desktop in
// English, nothing installed, held or connected.
export const STARTUP_ANSWERS = {
  "plugin:os|platform": "linux",
  "plugin:os|locale": "en-US",
  "plugin:app|version": "0.3.1",
  "plugin:log|log": null,
  is_portable: false,
  is_update_checks_locked: false,
  check_custom_sounds: { start: false, stop: false },
  get_available_models: [],
  get_current_model: "",
  get_secure_input_status: {
    enabled: false, sustained: false, culprit_pid: null, culprit_name: null, fallback_active: false,
    covered_bindings: [], degraded_bindings: [], uncovered_bindings: [], recorder_blocked: false,
  },
  get_held_shortcuts: [],
  get_available_microphones: [],
  get_available_output_devices: [],
  initialize_input_simulator: null,
  initialize_shortcuts: null,
  get_api_key_storage_notices: {},
};

// Installs the channel, then the stand-in `install` with its argument.
export async function addNativeStandIn(page, install, arg) {
  await page.addInitScript(installNativeChannel);
  await page.addInitScript(install, arg);
}
