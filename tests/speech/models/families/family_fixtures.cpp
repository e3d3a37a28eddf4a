/*
 * Holds the table of model families that the parameterised tests run over, one row per family.
 * Each row joins a name to a function that writes that family's tiny model to a given path and
 * reports whether it succeeded. The tests hand the span to ValuesIn, so a new row adds a case to
 * each suite built on it.
 */
#include "tests/speech/models/families/family_fixtures.h"

#include "tests/speech/models/canary/canary_fixture.h"
#include "tests/speech/models/canary_qwen/canary_qwen_fixture.h"
#include "tests/speech/models/cohere/cohere_fixture.h"
#include "tests/speech/models/funasr_nano/funasr_nano_fixture.h"
#include "tests/speech/models/gigaam/gigaam_fixture.h"
#include "tests/speech/models/granite/granite_fixture.h"
#include "tests/speech/models/granite_nar/granite_nar_fixture.h"
#include "tests/speech/models/medasr/medasr_fixture.h"
#include "tests/speech/models/moonshine/moonshine_fixture.h"
#include "tests/speech/models/moonshine_streaming/streaming_fixture.h"
#include "tests/speech/models/moss/moss_fixture.h"
#include "tests/speech/models/parakeet/parakeet_fixture.h"
#include "tests/speech/models/qwen3_asr/qwen3_asr_fixture.h"
#include "tests/speech/models/sensevoice/sensevoice_fixture.h"
#include "tests/speech/models/sortformer/sortformer_fixture.h"
#include "tests/speech/models/voxtral/voxtral_fixture.h"
#include "tests/speech/models/voxtral_realtime/realtime_fixture.h"
#include "tests/speech/models/whisper/whisper_fixture.h"

namespace speech_test {

// The names are more than labels. GoogleTest builds test names from them, so they must be unique
// and made of letters, digits and underscores. Tests also compare them as text: "whisper" selects
// the run with a fixed seed, and the table of allowed unnamed refusals is looked up by family, so
// a renamed row would lose both without a compile error.
std::span<const FamilyFixture> family_fixtures() {
  // Static, since the returned span only points at the rows, and built at the first call, so that
  // suites registered during static initialisation in other source files find it ready.
  static const FamilyFixture kFamilies[] = {
      {"canary", [](const std::string& p) { return canary_test::write_gguf(canary_test::TinyCanary{}, p); }},
      {"canary_qwen",
       [](const std::string& p) {
         // Each call starts from a new default-constructed description, so nothing carries over
         // from one file to the next. The changed-file test relies on this: it writes a family's
         // model twice and expects equal text from both.
         return canary_qwen_test::write_gguf(canary_qwen_test::TinyCanaryQwen{}, p);
       }},
      {"cohere", [](const std::string& p) { return cohere_test::write_gguf(cohere_test::TinyCohere{}, p); }},
      {"funasr_nano",
       [](const std::string& p) {
         return funasr_nano_test::write_gguf(funasr_nano_test::TinyFunAsrNano{}, p);
       }},
      {"gigaam", [](const std::string& p) { return gigaam_test::write_gguf(gigaam_test::TinyGigaam{}, p); }},
      {"granite",
       [](const std::string& p) { return granite_test::write_gguf(granite_test::TinyGranite{}, p); }},
      {"granite_nar",
       [](const std::string& p) {
         return granite_nar_test::write_gguf(granite_nar_test::TinyGraniteNar{}, p);
       }},
      {"medasr", [](const std::string& p) { return medasr_test::write_gguf(medasr_test::TinyMedAsr{}, p); }},
      {"moonshine",
       [](const std::string& p) { return moonshine_test::write_gguf(moonshine_test::TinyMoonshine{}, p); }},
      {"moonshine_streaming",
       [](const std::string& p) { return streaming_test::write_gguf(streaming_test::TinyStreaming{}, p); },
       true},
      {"moss", [](const std::string& p) { return moss_test::write_gguf(moss_test::TinyMoss{}, p); }, true},
      {"parakeet",
       [](const std::string& p) { return parakeet_test::write_gguf(parakeet_test::TinyParakeet{}, p); }},
      {"qwen3_asr",
       [](const std::string& p) { return qwen3_asr_test::write_gguf(qwen3_asr_test::TinyQwenAsr{}, p); }},
      {"sensevoice",
       [](const std::string& p) {
         return sensevoice_test::write_gguf(sensevoice_test::TinySenseVoice{}, p);
       }},
      {"sortformer",
       [](const std::string& p) {
         return sortformer_test::write_gguf(sortformer_test::TinySortformer{}, p);
       }},
      {"voxtral",
       [](const std::string& p) { return voxtral_test::write_gguf(voxtral_test::TinyVoxtral{}, p); }, true},
      {"voxtral_realtime",
       [](const std::string& p) { return realtime_test::write_gguf(realtime_test::TinyRealtime{}, p); },
       true},
      {"whisper",
       [](const std::string& p) { return whisper_test::write_gguf(whisper_test::TinyWhisper{}, p); }, true},
  };
  // The span takes its length from the array, so a new row needs no count changed.
  return kFamilies;
}

}  // namespace speech_test
