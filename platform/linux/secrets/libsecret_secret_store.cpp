/*
 * Keeps named secrets as libsecret items that share one schema and differ in their name attribute.
 * Loading searches by schema alone and builds a map from that attribute; storing and removing
 * address one item by it. Storing has two routes: the simple password call, which may prompt, and
 * a longer one that first checks the default keyring's state. GLib errors are collected in a
 * holder and become the returned error.
 */
#include "platform/linux/secrets/libsecret_secret_store.h"

#include <fmt/format.h>
#include <libsecret/secret.h>

#include <optional>

namespace parlen {

namespace {

// Written on store and read back in load_all(); changing it would orphan the items already in the
// keyring.
constexpr const char* kNameAttribute = "name";

// Frees a GError on scope exit and turns it into our error text.
struct GErrorHolder {
  // Calls fill this through its address. Use a fresh holder for each call that can fail, as GLib
  // expects the pointer to be null beforehand.
  GError* error = nullptr;
  ~GErrorHolder() {
    if (error != nullptr) g_error_free(error);
  }
  // Copies the message, so the result outlives the holder. With no GError set the text ends in "no
  // answer".
  Error to_error(std::string_view what) const {
    return make_error(fmt::format("{}: {}", what, error != nullptr ? error->message : "no answer"));
  }
};

class LibsecretSecretStore : public SecretStore {
 public:
  LibsecretSecretStore(std::string schema_name, std::string label_prefix)
      : schema_name_(std::move(schema_name)), label_prefix_(std::move(label_prefix)) {
    // Borrows the buffer of schema_name_, which must therefore stay unchanged while the schema is
    // in use.
    schema_.name = schema_name_.c_str();
    schema_.flags = SECRET_SCHEMA_NONE;
    schema_.attributes[0] = {kNameAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
    // The null name ends the attribute list.
    schema_.attributes[1] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
  }

  Result<std::map<std::string, std::string>> load_all() override {
    GErrorHolder err;
    // Without SECRET_SEARCH_ALL the search would stop at one match. No unlock flag is passed, so
    // items of a locked keyring can come back without their secret.
    GList* items = secret_password_search_sync(
        &schema_, static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr,
        &err.error, nullptr);
    if (err.error != nullptr) return err.to_error("Failed to search the secret service");
    std::map<std::string, std::string> secrets;
    // One unreadable secret fails the whole load, so a caller never takes a partial map for the
    // complete set.
    std::optional<Error> failure;
    for (GList* node = items; node != nullptr; node = node->next) {
      auto* item = static_cast<SecretRetrievable*>(node->data);
      // Later items are passed over after a failure, but the loop ends normally and the list is
      // still freed below.
      if (failure) continue;
      GHashTable* attributes = secret_retrievable_get_attributes(item);
      const auto* name = static_cast<const char*>(g_hash_table_lookup(attributes, kNameAttribute));
      GErrorHolder value_err;
      SecretValue* value = secret_retrievable_retrieve_secret_sync(item, nullptr, &value_err.error);
      // Null without a GError is the locked case: the item was found, its secret was not loaded.
      if (value == nullptr) {
        failure = value_err.error != nullptr ? value_err.to_error("Failed to read a secret")
                                             : make_error("Failed to read a secret: the keyring is locked");
      } else {
        // An item without the attribute has no key for the map and is left out. If two items share
        // a name, the later one in the list wins.
        if (name != nullptr) {
          gsize length = 0;
          // The explicit length keeps any null bytes inside the secret.
          const gchar* text = secret_value_get(value, &length);
          secrets[name] = std::string(text, length);
        }
        secret_value_unref(value);
      }
      g_hash_table_unref(attributes);
    }
    // Releases the list and its item references, and so has to precede both returns.
    g_list_free_full(items, g_object_unref);
    if (failure) return std::move(*failure);
    return secrets;
  }

  Status store(const std::string& name, const std::string& secret, SecretPrompt prompt) override {
    const std::string label = fmt::format("{} ({})", label_prefix_, name);
    const std::string what = fmt::format("Failed to store the secret '{}'", name);
    if (prompt == SecretPrompt::Never) return store_without_prompt(name, secret, label, what);
    GErrorHolder err;
    // Makes the default keyring, or unlocks it, when it must: the desktop asks the user.
    const gboolean ok =
        secret_password_store_sync(&schema_, SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(),
                                   nullptr, &err.error, kNameAttribute, name.c_str(), nullptr);
    if (ok) return {};
    if (err.error == nullptr) return make_error(fmt::format("{}: the keyring did not take it", what));
    return err.to_error(what);
  }
  Status remove(const std::string& name) override {
    GErrorHolder err;
    // The boolean result is ignored because it is also false when nothing matched; removing an
    // absent name therefore succeeds.
    secret_password_clear_sync(&schema_, nullptr, &err.error, kNameAttribute, name.c_str(), nullptr);
    if (err.error != nullptr) return err.to_error(fmt::format("Failed to delete the secret '{}'", name));
    return {};
  }

 private:
  // Only into a default keyring that exists and is open: making one or unlocking it would
  // ask the user, which a store nobody asked for must not do.
  Status store_without_prompt(const std::string& name, const std::string& secret, const std::string& label,
                              const std::string& what) {
    GErrorHolder service_err;
    SecretService* service =
        secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &service_err.error);
    if (service == nullptr) return service_err.to_error(what);
    GErrorHolder alias_err;
    // Null has two meanings here: with an error the lookup failed, without one no default keyring
    // exists.
    SecretCollection* keyring = secret_collection_for_alias_sync(
        service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &alias_err.error);
    Status result;
    if (keyring == nullptr) {
      result = alias_err.error != nullptr
                   ? alias_err.to_error(what)
                   : make_error(fmt::format(
                         "{}: there is no default keyring, and making one needs your password", what));
    } else if (secret_collection_get_locked(keyring)) {
      result = make_error(fmt::format("{}: the keyring is locked", what));
    } else {
      // The table has no free functions and borrows both strings, which outlive the synchronous
      // call below.
      GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
      g_hash_table_insert(attributes, const_cast<char*>(kNameAttribute), const_cast<char*>(name.c_str()));
      SecretValue* value = secret_value_new(secret.c_str(), static_cast<gssize>(secret.size()), "text/plain");
      GErrorHolder create_err;
      // REPLACE overwrites an item with the same attributes, so storing a name twice leaves one
      // item.
      SecretItem* item = secret_item_create_sync(keyring, &schema_, attributes, label.c_str(), value,
                                                 SECRET_ITEM_CREATE_REPLACE, nullptr, &create_err.error);
      if (item == nullptr) result = create_err.to_error(what);
      if (item != nullptr) g_object_unref(item);
      secret_value_unref(value);
      g_hash_table_unref(attributes);
    }
    // The branches above set result instead of returning, so these references are released on
    // every outcome.
    if (keyring != nullptr) g_object_unref(keyring);
    g_object_unref(service);
    return result;
  }

  std::string schema_name_;
  std::string label_prefix_;
  SecretSchema schema_{};
};

}  // namespace

std::shared_ptr<SecretStore> make_libsecret_secret_store(std::string schema_name, std::string label_prefix) {
  return std::make_shared<LibsecretSecretStore>(std::move(schema_name), std::move(label_prefix));
}

}  // namespace parlen
