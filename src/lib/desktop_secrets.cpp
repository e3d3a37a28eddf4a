#include "src/lib/desktop_secrets.h"

#include "platform/linux/secrets/libsecret_secret_store.h"

namespace parlen {

SettingsStoreOptions desktop_settings_store_options(bool portable_mode) {
  SettingsStoreOptions options;
  options.portable_mode = portable_mode;
  // The schema name is what the keyring files the items under; it must never change, or
  // keys stored by earlier versions are no longer found.
  if (!portable_mode)
    options.secrets = make_libsecret_secret_store("com.parlen.desktop.ApiKey", "Parlen API key");
  // A keyring that never answers must not hold the window.
  options.read_keys_in_background = true;
  return options;
}

}  // namespace parlen
