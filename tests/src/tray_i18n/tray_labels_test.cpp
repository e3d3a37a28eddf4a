/*
 * Checks the tray's label table through its two lookups: how many languages it holds, and which
 * row a language setting resolves to.
 */
#include "src/tray_i18n/tray_labels.h"

#include <gtest/gtest.h>

namespace parlen {
namespace {

TEST(TrayLabels, TwentySevenLanguages) {
  EXPECT_EQ(tray_language_count(), 27u);
}

// An explicit script outranks the region: zh-Hant-CN gives the Traditional row and zh-Hans-TW the
// Simplified one. Without a script, TW, HK and MO choose Traditional. Letter case and "_" against
// "-" make no difference, and a setting with no row, such as nb or the empty string, gets the
// English labels.
TEST(TrayLabels, LanguageSettingsFindTheirRow) {
  // Each row told apart by its "quit" label.
  const std::pair<const char*, const char*> cases[] = {
      {"en", "Quit"},       {"EN", "Quit"},         {"en-US", "Quit"},      {"pt-BR", "Sair"},
      {"pt_PT", "Sair"},    {"zh", "退出"},         {"zh-CN", "退出"},      {"zh-Hans", "退出"},
      {"zh-TW", "結束"},    {"zh_tw", "結束"},      {"zh-HK", "結束"},      {"zh-MO", "結束"},
      {"zh-Hant", "結束"},  {"zh-Hant-CN", "結束"}, {"zh-Hans-TW", "退出"}, {"yue", "結束"},
      {"yue-Hans", "退出"}, {"nb", "Quit"},         {"", "Quit"},           {"de", "Beenden"},
      {"ja", "終了"},       {"ar", "إنهاء"},        {"uk", "Вийти"},        {"ca", "Surt"},
  };
  for (const auto& [language, quit] : cases) EXPECT_EQ(tray_labels_for(language).quit, quit) << language;
}

TEST(TrayLabels, StoredTextsKeepTheirSpecialCharacters) {
  EXPECT_EQ(tray_labels_for("ja").settings, "設定…");
  EXPECT_EQ(tray_labels_for("ar").check_updates, "...التحقق من وجود تحديثات");
  EXPECT_EQ(tray_labels_for("ca").cancel, "Cancel·la");
  EXPECT_EQ(tray_labels_for("en").secure_input_warning, "⚠ Shortcuts blocked by Secure Input");
}

}  // namespace
}  // namespace parlen
