// The words of a failure's notification: the page's toast text in the interface language, with
// its placeholders filled and the cause added where the toast leaves it out.

#include "src/notifications/failure_texts.h"

#include <gtest/gtest.h>

#include <string>

namespace parlen {
namespace {

using Kind = FailureNotice::Kind;

// One notice with the words expected for it in one language. A null body means that the body is
// not checked, while an empty string means that it must be empty.
struct Case {
  FailureNotice notice;
  const char* language;
  const char* title;
  const char* body;
};

TEST(FailureTexts, EachFailureInThePagesWordsWithItsCause) {
  const Case cases[] = {
      {{Kind::Recording, "no_sound_server", "Failed to open recorder: No sound server is running", ""},
       "en",
       "No Sound Server",
       "No sound server (PulseAudio or PipeWire) is running. Start it and try again: Parlen connects to it "
       "by "
       "itself."},
      {{Kind::Recording, "no_input_device", "Failed to open recorder: No input device found", ""},
       "en",
       "No Microphone Found",
       "No audio input device was detected. Please connect a microphone or headset and try again."},
      {{Kind::Recording, "microphone_permission_denied", "Permission denied", ""},
       "en",
       "Microphone Access Denied",
       "Grant microphone access in your system's sound or privacy settings."},
      {{Kind::Recording, "unknown", "device busy", ""}, "en", "Failed to start recording: device busy", ""},
      {{Kind::Recording, "unknown", "", ""}, "en", "Failed to start recording: Unknown error", ""},
      {{Kind::Paste, "", "Failed to send text directly: Typing tool 'wtype' was not found on the PATH", ""},
       "en",
       "Failed to Paste Text",
       "Text could not be pasted into the active application.\n"
       "Failed to send text directly: Typing tool 'wtype' was not found on the PATH"},
      {{Kind::Transcription, "", "Model is not loaded for transcription.", ""},
       "en",
       "Transcription Failed",
       "Model is not loaded for transcription."},
      {{Kind::ModelLoad, "", "bad file", "Whisper Tiny"},
       "en",
       "Failed to load model: Whisper Tiny",
       "bad file"},
      {{Kind::ModelLoad, "", "Model not found: x", ""},
       "en",
       "Failed to load model: unknown model",
       "Model not found: x"},
      // The interface language, read as the page reads it; one it does not have is English.
      {{Kind::Recording, "no_sound_server", "", ""}, "de-AT", "Kein Soundserver", nullptr},
      {{Kind::ModelLoad, "", "e", "M"}, "zh-Hant", "載入模型失敗：M", "e"},
      {{Kind::Transcription, "", "e", ""}, "xx", "Transcription Failed", "e"},
  };
  for (const Case& c : cases) {
    // Names the failing row by language, error type and detail, as the loop would otherwise hide
    // which case it was.
    SCOPED_TRACE(std::string(c.language) + " " + c.notice.error_type + " " + c.notice.detail);
    const auto shown = failure_notification(c.notice, c.language);
    EXPECT_EQ(shown.title, c.title);
    if (c.body) {
      EXPECT_EQ(shown.body, c.body);
    }
  }
}

TEST(FailureTexts, EveryLanguageOfTheInterfaceHasEveryText) {
  for (const char* language :
       {"ar", "bg", "ca", "cs", "da", "de", "en", "es", "fr", "he", "hi", "id", "it",   "ja",
        "ko", "ne", "nl", "pl", "pt", "ru", "sv", "th", "tr", "uk", "vi", "zh", "zh-TW"}) {
    size_t rows = 0;
    // An exact comparison, so the rows of "zh-TW" do not count for "zh".
    for (size_t i = 0; i < kFailureTextRowCount; ++i)
      rows += std::string(kFailureTextRows[i].language) == language;
    // Each language needs 13 rows: a forgotten translation gives 12 and a doubled one 14. Adding a
    // text to the table means raising this number. Only the count is checked, not which texts the
    // rows hold.
    EXPECT_EQ(rows, 13u) << language;
  }
}

}  // namespace
}  // namespace parlen
