#pragma once
// The freedesktop Secret Service (GNOME Keyring, KWallet...) through libsecret. Each
// secret is one item of the default collection, found by the schema name and a "name"
// attribute. Reading never unlocks (that would raise a prompt from whatever thread asked):
// a locked keyring counts as a service that does not answer. A store that may prompt makes
// the default keyring or unlocks it as the desktop asks; one that may not fails instead.

#include <memory>
#include <string>

#include "platform/secrets/secret_store.h"

namespace parlen {

// `schema_name` identifies this application's items, for example
// "com.parlen.desktop.ApiKey"; `label_prefix` starts the label the keyring shows.
std::shared_ptr<SecretStore> make_libsecret_secret_store(std::string schema_name, std::string label_prefix);

}  // namespace parlen
