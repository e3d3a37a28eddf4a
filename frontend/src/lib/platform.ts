// The platform value the shell reported at page start ("linux", "macos", "windows", …).
export function currentPlatform(): string {
  return document.documentElement.getAttribute("data-platform") ?? "linux";
}
