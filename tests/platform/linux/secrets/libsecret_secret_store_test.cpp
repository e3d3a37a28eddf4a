#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/linux/secrets/libsecret_secret_store.h"

namespace parlen {
namespace {

// A session bus that does not exist stands for a desktop without a Secret Service: every
// call must come back at once with an error (never hang, never pretend to succeed).
TEST(LibsecretSecretStore, AbsentServiceAnswersWithErrors) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/parlen-test-bus", 1);
  auto store = make_libsecret_secret_store("com.parlen.desktop.Test", "Parlen test");
  auto loaded = store->load_all();
  ASSERT_FALSE(loaded);
  EXPECT_FALSE(loaded.error().empty());
  for (SecretPrompt prompt : {SecretPrompt::Never, SecretPrompt::Allowed}) {
    auto stored = store->store("openai", "sk-never-shown", prompt);
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().find("sk-never-shown"), std::string::npos);
    EXPECT_NE(stored.error().find("openai"), std::string::npos);
  }
  EXPECT_FALSE(store->remove("openai"));
}

}  // namespace
}  // namespace parlen
