// A model whose ordinary pieces are 1,024 bytes long (the most a piece may hold) gives no more
// transcript than the bound of its audio (4 KiB and 256 bytes a second), in every family: a
// run's text and raw text, each utterance of a batch, and a streaming family's stream.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "speech/core/model.h"
#include "speech/include/transcribe.h"
#include "tests/speech/kit/batch_outcomes.h"
#include "tests/speech/kit/gguf_rewrite.h"
#include "tests/speech/kit/loaded_model.h"
#include "tests/speech/models/families/family_fixtures.h"

namespace {

using speech_test::FamilyFixture;

constexpr size_t kPieceBytes = 1024;

// Whether a piece is grown: not a special token ("<|en|>", "[BLANK]"), nor a piece the families
// find by its text (one character, which byte fallback and character vocabularies look up, or
// a word of a chat template).
bool grows(const std::string& piece, bool characters_too) {
  if (piece.empty() || piece[0] == '<' || piece[0] == '[' || piece.size() >= kPieceBytes) return false;
  std::string bare = piece;
  for (const char* mark : {"\xE2\x96\x81", "\xC4\xA0"})
    if (bare.rfind(mark, 0) == 0) bare.erase(0, std::strlen(mark));
  size_t characters = 0;
  for (unsigned char c : bare) characters += (c & 0xC0) != 0x80;
  if (characters <= 1 && !characters_too) return false;
  if (bare == "\xC4\x8A") return false;  // the chat templates' newline
  for (const char* word : {"user", "system", "assistant"})
    if (bare == word) return false;
  return true;
}

// The family's file written again with every ordinary piece of the string array `key` (not a
// special token such as "<|en|>" or "[BLANK]", which the families find by name) grown to 1,024
// bytes; true when the file has no such array.
bool lengthen_pieces(const std::string& path, const char* key, bool characters_too) {
  const speech_test::ArrayRewrite rewritten =
      speech_test::rewrite_string_array(path, key, [&](std::vector<std::string>& entries) {
        for (std::string& entry : entries)
          if (grows(entry, characters_too)) entry.append(kPieceBytes - entry.size(), 'a');
      });
  return rewritten != speech_test::ArrayRewrite::Failed;
}

// 19.5 s of noise (a tiny random model emits a piece on many frames of it).
constexpr int64_t kAudioMs = 19500;

size_t bound_of(size_t samples) {
  const int64_t ms = static_cast<int64_t>(samples) / 16;
  return 4096 + static_cast<size_t>(ms * 256 / 1000);
}

std::vector<float> noise(size_t samples) {
  std::vector<float> out(samples);
  uint32_t x = 12345;
  for (size_t i = 0; i < out.size(); ++i) {
    x = x * 1664525u + 1013904223u;
    out[i] = (static_cast<float>(x >> 8) / 16777216.0f - 0.5f) * std::sin(static_cast<float>(i) * 0.0003f);
  }
  return out;
}

class TranscriptBound : public ::testing::TestWithParam<FamilyFixture> {};

// The run, a batch of two, and a stream where the family streams: no transcript passes the bound
// of its audio (4 KiB and 256 bytes a second).
TEST_P(TranscriptBound, LongPiecesStayWithinTheBoundOfTheAudio) {
  // Every ordinary piece grown where the family still loads and runs so (it finds no piece by
  // its text); else all but its one-character pieces.
  const int64_t ms = kAudioMs;
  std::unique_ptr<speech_test::LoadedFixture> loaded;
  std::vector<float> audio;
  transcribe_status status = TRANSCRIBE_OK;
  for (const bool characters_too : {true, false}) {
    loaded = std::make_unique<speech_test::LoadedFixture>(
        "m.gguf",
        [&](const std::string& path) {
          return GetParam().write(path) && lengthen_pieces(path, "tokenizer.ggml.tokens", characters_too);
        },
        [](transcribe_session_params&) {});
    if (loaded->status != TRANSCRIBE_OK) continue;
    audio = noise(static_cast<size_t>(ms * 16));
    status = transcribe_run(loaded->session, audio.data(), static_cast<int32_t>(audio.size()), nullptr);
    // A tiny model holds less than the whole noise in some families (the streaming Moonshine's
    // position table covers 128 ms): as much of it as the model takes.
    while (status == TRANSCRIBE_ERR_INPUT_TOO_LONG && audio.size() > 1600) {
      audio.resize(audio.size() / 2);
      status = transcribe_run(loaded->session, audio.data(), static_cast<int32_t>(audio.size()), nullptr);
    }
    if (status == TRANSCRIBE_OK || status == TRANSCRIBE_ERR_OUTPUT_TRUNCATED) break;
  }
  const speech_test::LoadedFixture& l = *loaded;
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  EXPECT_TRUE(status == TRANSCRIBE_OK || status == TRANSCRIBE_ERR_OUTPUT_TRUNCATED) << status;
  const size_t bound = bound_of(audio.size());
  EXPECT_LE(std::string(transcribe_full_text(l.session)).size(), bound);
  EXPECT_LE(std::string(transcribe_raw_text(l.session)).size(), bound);

  if (l.model->ops->run_batch != nullptr) {
    speech_test::run_batch(l.session, {audio, audio});
    for (const transcribe::UtteranceResult& r : l.session->batch_results) {
      EXPECT_LE(r.text.size(), bound) << "a batch's utterance";
      EXPECT_LE(r.raw_text.size(), bound) << "a batch's utterance";
    }
  }

  transcribe_capabilities caps;
  caps.struct_size = sizeof caps;
  ASSERT_EQ(transcribe_model_get_capabilities(l.model, &caps), TRANSCRIBE_OK);
  if (caps.streaming == 1 && transcribe_stream_begin(l.session, nullptr, nullptr) == TRANSCRIBE_OK) {
    for (size_t at = 0; at + 1600 <= audio.size(); at += 1600) {
      transcribe_stream_update u;
      transcribe_stream_update_init(&u);
      transcribe_stream_feed(l.session, audio.data() + at, 1600, &u);
    }
    transcribe_stream_update u;
    transcribe_stream_update_init(&u);
    transcribe_stream_finalize(l.session, &u);
    transcribe_stream_text t;
    transcribe_stream_text_init(&t);
    ASSERT_EQ(transcribe_stream_get_text(l.session, &t), TRANSCRIBE_OK);
    EXPECT_LE(t.text_len, bound) << "the stream";
  }
}

INSTANTIATE_TEST_SUITE_P(Families, TranscriptBound, ::testing::ValuesIn(speech_test::family_fixtures()),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace
