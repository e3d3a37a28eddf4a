// The portal's shortcut lists as both sides of the exchange write and read them.

#include "platform/linux/keys/portal_shortcut_list.h"

#include <gtest/gtest.h>

namespace parlen::platform::keys {
namespace {

TEST(PortalShortcutList, WrittenInTheWireFormAndReadBackInOrder) {
  const std::vector<ShortcutListEntry> sent = {
      {"transcribe", {{"description", "Start or stop a dictation"}, {"preferred_trigger", "CTRL+ALT+space"}}},
      {"cancel", {{"description", "Cancel"}}},
  };
  // g_variant_ref_sink turns a floating reference into one the test owns, so the list outlives
  // both the print and the read, and the one g_variant_unref at the end releases it.
  GVariant* list = g_variant_ref_sink(build_shortcut_list(sent));
  // FALSE leaves out type annotations. The angle brackets in the expected text remain: they mark
  // each property value as a variant.
  gchar* text = g_variant_print(list, FALSE);
  EXPECT_STREQ(text,
               "[('transcribe', {'description': <'Start or stop a dictation'>, 'preferred_trigger': "
               "<'CTRL+ALT+space'>}), ('cancel', {'description': <'Cancel'>})]");
  g_free(text);
  const std::vector<ShortcutListEntry> read = read_shortcut_list(list);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].id, "transcribe");
  EXPECT_EQ(read[0].properties, sent[0].properties);
  EXPECT_EQ(read[1].property("description"), "Cancel");
  // A property that was never sent reads as empty text, not as an error.
  EXPECT_EQ(read[1].property("preferred_trigger"), "");
  g_variant_unref(list);
}

TEST(PortalShortcutList, PropertiesThatAreNotTextReadAsAbsent) {
  // The text property beside the number shows that a value of another type loses only itself, not
  // its entry.
  GVariant* list = g_variant_ref_sink(
      g_variant_new_parsed("[('cancel', {'trigger_description': <uint32 3>, 'x': <'y'>})]"));
  const std::vector<ShortcutListEntry> read = read_shortcut_list(list);
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].property("trigger_description"), "");
  EXPECT_EQ(read[0].property("x"), "y");
  g_variant_unref(list);
}

}  // namespace
}  // namespace parlen::platform::keys
