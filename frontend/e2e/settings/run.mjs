// Scenarios of the settings sections and onboarding in Debian's Chromium against a stand-in
// native side; screenshots of every section in light and dark into --out.
//   node e2e/settings/run.mjs --dist <built pages> --out <folder> [--chromium /usr/bin/chromium] [--only <text>]
import { mkdir } from "node:fs/promises";
import { baseSettings, calls, expect, finishRun, keyboardWalk, openSection, parseArgs, Scenarios, serve, startBrowser, waitForCalls } from "./harness.mjs";
import { aboutScenarios } from "./about.mjs";
import { advancedScenarios } from "./advanced.mjs";
import { contrastScenarios } from "./contrast.mjs";
import { debugScenarios } from "./debug.mjs";
import { folderScenarios } from "./folders.mjs";
import { generalScenarios } from "./general.mjs";
import { keyboardScenarios } from "./keyboard.mjs";
import { languageScenarios } from "./languages.mjs";
import { nameScenarios } from "./names.mjs";
import { narrowScenarios } from "./narrow.mjs";
import { onboardingScenarios } from "./onboarding.mjs";
import { postProcessScenarios } from "./postprocess.mjs";
import { rootScenarios } from "./root.mjs";

const args = parseArgs(process.argv.slice(2));
if (!args.dist || !args.out) {
  console.error("usage: sections.mjs --dist <built pages> --out <folder>");
  process.exit(2);
}
await mkdir(args.out, { recursive: true });
const server = await serve(args.dist);
const browser = await startBrowser(args.chromium);
const scenarios = new Scenarios(browser, server.base, args.out);
const only = args.only;
const kit = { baseSettings, calls, expect, keyboardWalk, openSection, waitForCalls };

const groups = [
  generalScenarios, advancedScenarios, postProcessScenarios, debugScenarios, aboutScenarios, onboardingScenarios, keyboardScenarios,
  languageScenarios, rootScenarios, folderScenarios, narrowScenarios, nameScenarios,
  contrastScenarios,
];
for (const group of groups) {
  for (const [name, options, body] of group(kit)) {
    if (only && !name.includes(only)) continue;
    await scenarios.run(name, options, body);
  }
}

await finishRun(
  browser,
  server.close,
  scenarios.failures,
  `${scenarios.passed} scenarios passed; screenshots in ${args.out}`,
  `${scenarios.failures.length} failed, ${scenarios.passed} passed`,
);
