// Keys a test presses on a headless KWin, as a keyboard would: through KWin's fake-input
// protocol, by evdev key code. Presses the codes given after the first argument in order,
// keeps them down until the file named by the first argument exists ("-": at once), then
// releases them in reverse order. Exits 0 once KWin has taken the releases, at once when KWin
// goes away.

#include <unistd.h>
#include <wayland-client.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fake-input-client-protocol.h"

namespace {

org_kde_kwin_fake_input* fake_input = nullptr;

void on_global(void*, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
  if (std::strcmp(interface, org_kde_kwin_fake_input_interface.name) == 0 && version >= 4)
    fake_input = static_cast<org_kde_kwin_fake_input*>(
        wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, 4));
}
void on_global_remove(void*, wl_registry*, uint32_t) {}
constexpr wl_registry_listener kRegistryListener{&on_global, &on_global_remove};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string hold_until = argv[1];
  std::vector<uint32_t> codes;
  for (int i = 2; i < argc; ++i) codes.push_back(static_cast<uint32_t>(std::strtoul(argv[i], nullptr, 10)));
  wl_display* display = wl_display_connect(nullptr);
  if (!display) return 3;
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &kRegistryListener, nullptr);
  wl_display_roundtrip(display);
  if (!fake_input) return 4;
  org_kde_kwin_fake_input_authenticate(fake_input, "Parlen tests", "presses the dictation shortcut");
  for (uint32_t code : codes)
    org_kde_kwin_fake_input_keyboard_key(fake_input, code, WL_KEYBOARD_KEY_STATE_PRESSED);
  if (wl_display_roundtrip(display) < 0) return 5;
  while (hold_until != "-" && access(hold_until.c_str(), F_OK) != 0) {
    // Gone with the compositor, as a test that stopped early leaves it.
    if (wl_display_roundtrip(display) < 0) return 5;
    usleep(20 * 1000);
  }
  for (auto code = codes.rbegin(); code != codes.rend(); ++code)
    org_kde_kwin_fake_input_keyboard_key(fake_input, *code, WL_KEYBOARD_KEY_STATE_RELEASED);
  if (wl_display_roundtrip(display) < 0) return 5;
  org_kde_kwin_fake_input_destroy(fake_input);
  wl_registry_destroy(registry);
  wl_display_disconnect(display);
  return 0;
}
