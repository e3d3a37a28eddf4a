// Cleaning one long dictation against a long custom-word list.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "src/audio_toolkit/text/clean_transcript.h"

namespace {

// Times clean_transcript_text on a word list and a transcript that are both built before the timed
// loop, so every iteration cleans the same text.
std::vector<std::string> custom_words() {
  std::vector<std::string> words;
  const char* stems[] = {"Kubernetes", "ChatGPT", "PostgreSQL", "Claude",      "R&D",
                         "TensorFlow", "Grafana", "Prometheus", "WebAssembly", "Terraform"};
  // The first ten words are the bare stems and later ones carry their index, which keeps all 50
  // distinct: i = 23 gives "Claude23".
  for (int i = 0; i < 50; ++i)
    words.push_back(std::string(stems[i % 10]) + (i < 10 ? "" : std::to_string(i)));
  return words;
}

std::string transcript(size_t words) {
  // Mixes a misspelling, names split over several words ("chat gpt", "r and d") and fillers with
  // plain words. The modulus below must match the 20 entries; 500 words repeat them 25 times.
  const char* pool[] = {"so",   "we",  "deployed", "kubernetis", "uh",   "on",   "the",
                        "chat", "gpt", "cluster,", "and",        "then", "the",  "r",
                        "and",  "d",   "team",     "um",         "said", "hello"};
  std::string text;
  for (size_t i = 0; i < words; ++i) {
    if (i) text += ' ';
    text += pool[i % 20];
  }
  return text;
}

void BM_CleanTranscript500Words50CustomWords(benchmark::State& state) {
  parlen::text::CleaningSettings settings;
  settings.custom_words = custom_words();
  const std::string text = transcript(500);
  const auto language = parlen::text::LanguageSource::user_selected("en");
  for (auto _ : state) {
    benchmark::DoNotOptimize(parlen::text::clean_transcript_text(text, settings, false, language, {}));
  }
}
BENCHMARK(BM_CleanTranscript500Words50CustomWords)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
