import { describe, expect, it } from "vitest";
import { COMMAND_NAMES, commands } from "@generated/bindings";
import { Bridge } from "../bridge";
import { SETTING_COMMANDS } from "./settingCommands";

const camel = (name: string) => name.replace(/_(\w)/g, (_, c: string) => c.toUpperCase());

// What the generated wrapper of a command sends for one argument: its keys name the arguments
// the native registry declares.
function sentArguments(command: string): string[] {
  const sent: { args: Record<string, unknown> }[] = [];
  (globalThis as unknown as { __PARLEN__: Bridge }).__PARLEN__ = new Bridge({
    postMessage: (text: string) => sent.push(JSON.parse(text)),
  });
  const wrapper = (commands as unknown as Record<string, (value: unknown) => Promise<unknown>>)[camel(command)];
  void wrapper("value");
  return Object.keys(sent[0].args);
}

describe("setting commands", () => {
  it.each(Object.entries(SETTING_COMMANDS))("%s is stored by a registered command under its own argument", (_key, row) => {
    expect(COMMAND_NAMES).toContain(row.command);
    expect(sentArguments(row.command)).toEqual([row.arg]);
  });
});
