/*
 * Writes small whisper models to a temporary directory, loads them through the C interface and
 * checks either the fields of the loaded model or the status and logged message of a refusal. A
 * TinyWhisper describes the model, write_gguf or write_legacy_bin turns it into a file, and load
 * puts the outcome into a LoadedFile. Refusals are tables of key edits, each applied to an
 * otherwise unchanged model. The session test at the end also sets a process-wide environment
 * variable, which it has to clear again.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "speech/include/transcribe.h"
#include "speech/models/whisper/model.h"
#include "speech/models/whisper/session.h"
#include "tests/speech/kit/gguf_fixture.h"
#include "tests/speech/kit/loaded_file.h"
#include "tests/speech/kit/log_capture.h"
#include "tests/speech/kit/model_identity.h"
#include "tests/speech/models/whisper/whisper_fixture.h"
#include "tests/support/comma_decimal_locale.h"

namespace {

using speech_test::GgufFixture;
using speech_test::LoadedFile;
using speech_test::LogCapture;
using speech_test::RefusalCase;
using speech_test::TempDir;
using transcribe::whisper::WhisperModel;
using whisper_test::TinyWhisper;
using namespace speech_test::file_edits;

// Stores the status and the model pointer together, so that a test can check a refusal's code and
// also that no model came out of it. The null parameters leave every load option at the library's
// choice.
void load(const std::string& path, LoadedFile& out) {
  out.status = transcribe_model_load_file(path.c_str(), nullptr, &out.model);
}

// Writes `m` changed by each case's key edits and expects its load refused with the case's
// message logged as an error.
void expect_refused(const TinyWhisper& m, const std::vector<RefusalCase>& cases) {
  // The edits go to the writer along with a const `m`, so one case's change cannot carry over into
  // the next and each message has a single cause.
  speech_test::expect_refusals(cases, [&m](LoadedFile& l, const RefusalCase& c) {
    speech_test::load_written(
        l, [&](const std::string& path) { return whisper_test::write_gguf(m, path, c.keys); });
  });
}

TEST(WhisperModelLoad, GgufWithTheRealVocabularyLayout) {
  TempDir dir;
  TinyWhisper m;
  // Taking the key out is what exercises the fallback checked below; with the key present,
  // sot_token_id would say nothing about the decoder start id.
  ASSERT_TRUE(whisper_test::write_gguf(m, dir.file("tiny.gguf"),
                                       [](GgufFixture& g) { g.remove_key("stt.whisper.sot_token_id"); }));
  LoadedFile loaded;
  load(dir.file("tiny.gguf"), loaded);
  ASSERT_EQ(loaded.status, TRANSCRIBE_OK);
  speech_test::expect_model_names(loaded.model, "whisper", "whisper");
  const transcribe_capabilities caps = speech_test::capabilities_of(loaded.model);
  EXPECT_EQ(caps.sample_rate, 16000);
  EXPECT_EQ(caps.n_languages, 99);
  EXPECT_EQ(caps.timestamp_kind, TRANSCRIBE_TIMESTAMPS_SEGMENT);
  EXPECT_EQ(caps.lang_detect, 1);
  EXPECT_EQ(caps.translate, 1);
  EXPECT_EQ(caps.streaming, 0);
  // Bits 0 to 3 are asked one by one, and the answer has to be exactly 1, not merely non-zero.
  for (int bit = 0; bit < 4; ++bit) EXPECT_EQ(transcribe_model_supports(loaded.model, bit), 1);

  const WhisperModel& w = loaded.as<WhisperModel>();
  EXPECT_EQ(w.hparams.sot_token_id, m.sot());  // falls back to the decoder start id
  EXPECT_EQ(w.tokenizer.pre, "gpt2");
  // An ASSERT, because front() and back() on an empty vector are undefined. The ids run without a
  // gap: 99 languages from 50259 end at 50259 + 98 = 50357.
  ASSERT_EQ(w.language_token_ids.size(), 99u);
  EXPECT_EQ(w.language_codes.front(), "en");
  EXPECT_EQ(w.language_token_ids.front(), 50259);
  EXPECT_EQ(w.language_token_ids.back(), 50357);
  // The weights are copied into a buffer of the model's own.
  EXPECT_NE(w.weight_buffer, nullptr);
}

// A file cut short is refused at load, whether the cut falls in the last tensor or among the
// first.
TEST(WhisperModelLoad, FileCutShortIsRefused) {
  TempDir dir;
  ASSERT_TRUE(whisper_test::write_gguf(TinyWhisper{}, dir.file("tiny.gguf")));
  const std::vector<unsigned char> whole = speech_test::read_file_bytes(dir.file("tiny.gguf"));
  // The cuts take off one byte, 4096 bytes and half the file. The written file must be longer than
  // 4096 bytes, or the end iterator below would land before the beginning.
  for (const size_t cut : {size_t{1}, size_t{4096}, whole.size() / 2}) {
    SCOPED_TRACE(cut);
    std::vector<unsigned char> bytes(whole.begin(), whole.end() - static_cast<std::ptrdiff_t>(cut));
    ASSERT_TRUE(speech_test::write_file_bytes(dir.file("cut.gguf"), bytes));
    // A new LoadedFile for each cut, so the null check on the model cannot be met or spoiled by an
    // earlier load.
    LoadedFile loaded;
    load(dir.file("cut.gguf"), loaded);
    EXPECT_EQ(loaded.status, TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_EQ(loaded.model, nullptr);
  }
}

TEST(WhisperModelLoad, RefusedHyperparameters) {
  // Each case breaks one rule, and the message quotes the tiny model's own numbers: width 32
  // leaves a remainder of 2 over 5 heads, and id 60000 lies past a vocabulary of 51865. The start
  // id 2^31 is one more than an int32_t can hold and is expected to be reported like an id that
  // was not set. Messages are compared as text, so rewording one in the loader means changing it
  // here too.
  const std::vector<RefusalCase> cases = {
      {"heads do not divide the width",
       set_u32("stt.whisper.encoder.n_heads", 5),
       {},
       "whisper: encoder d_model (32) not divisible by n_heads (5)"},
      {"widths differ",
       set_u32("stt.whisper.decoder.d_model", 16),
       {},
       "whisper: encoder d_model (32) != decoder d_model (16); cross-attention would mismatch"},
      {"start id of 2^31",
       set_u32("stt.whisper.decoder_start_token_id", 0x80000000u),
       {},
       "whisper: decoder_start_token_id / no_timestamps_token_id must be set"},
      {"window",
       set_str("stt.frontend.window", "hamming"),
       {},
       "whisper: unsupported frontend window \"hamming\" (only \"hann\"/\"hann_periodic\" is supported)"},
      {"normalisation named as the front-end calls it",
       set_str("stt.frontend.normalize", "per_utterance"),
       {},
       "whisper: unsupported frontend normalize \"per_utterance\" (only \"whisper_logmel\" is "
       "supported)"},
      {"dither",
       set_f32("stt.frontend.dither", 1e-5f),
       {},
       "whisper: stt.frontend.dither=1e-05 is not supported (frontend is deterministic; expected 0.0)"},
      {"activation",
       set_str("stt.whisper.decoder.activation", "relu"),
       {},
       "whisper: only \"gelu\" activation is supported (enc=\"gelu\", dec=\"relu\")"},
      {"missing required key",
       remove_key("stt.whisper.decoder.vocab_size"),
       {},
       "whisper: required KV \"stt.whisper.decoder.vocab_size\" missing or wrong type"},
      {"suppress list of another type",
       [](GgufFixture& g) {
         // The values 1 and 2 fit both integer types, so it is the element type recorded in the
         // file that gets the key refused, not its contents.
         g.set_u32_array("stt.whisper.suppress_tokens", {1, 2});
       },
       {},
       "whisper: KV stt.whisper.suppress_tokens has wrong type (expected int32 array)"},
      {"special id beyond the embedding",
       set_u32("stt.whisper.prev_sot_token_id", 60000),
       {},
       "whisper: prev_sot_token_id 60000 is outside the decoder vocabulary (51865)"},
  };
  expect_refused(TinyWhisper{}, cases);
}

TEST(WhisperModelLoad, FrontEndTensorsAndLanguageTokens) {
  TempDir dir;
  {
    TinyWhisper m;
    m.with_filterbank = false;
    // The key edit is left empty because the fault is in the model description itself: the writer
    // leaves the tensor out.
    expect_refused(m, {{"no filterbank", {}, {}, "whisper: missing tensor \"frontend.mel_filterbank\""}});
  }
  {
    // "yue" is listed but the 51865 layout has no piece for it.
    TinyWhisper m;
    // One language more than the 99 that have tokens; the hundredth code is "yue", as the check on
    // back() below confirms.
    m.languages = 100;
    expect_refused(m, {{"no token for a language",
                        {},
                        {},
                        "whisper: language 'yue' has no '<|yue|>' token in tokenizer vocab"}});

    // The same 100 languages load once detection is off. The codes still end in "yue" while the id
    // list is empty, so the two lists cannot be indexed in parallel without checking the ids
    // first.
    m.lang_detect = false;
    ASSERT_TRUE(whisper_test::write_gguf(m, dir.file("yue2.gguf")));
    LoadedFile without_detection;
    load(dir.file("yue2.gguf"), without_detection);
    ASSERT_EQ(without_detection.status, TRANSCRIBE_OK);
    EXPECT_EQ(without_detection.as<WhisperModel>().language_codes.back(), "yue");
    EXPECT_TRUE(without_detection.as<WhisperModel>().language_token_ids.empty());
  }
}

TEST(WhisperLegacyLoad, EnglishAndMultilingualFiles) {
  TempDir dir;
  struct Case {
    bool multilingual;
    int32_t enc_layers;
    const char* variant;
    int32_t n_languages;
  };
  // The expected variant follows the flag and the layer count: four encoder layers with the
  // multilingual vocabulary give "whisper-tiny", while the English-only file gives "whisper.en"
  // and a single language.
  for (const Case& c : std::vector<Case>{{false, 2, "whisper.en", 1}, {true, 4, "whisper-tiny", 99}}) {
    SCOPED_TRACE(c.variant);
    TinyWhisper m;
    m.multilingual = c.multilingual;
    m.enc_layers = c.enc_layers;
    m.f16 = true;
    // Both cases write to the same path; the LoadedFile of the first has gone out of scope before
    // the second overwrites it.
    ASSERT_TRUE(whisper_test::write_legacy_bin(m, dir.file("m.bin")));
    LoadedFile loaded;
    load(dir.file("m.bin"), loaded);
    ASSERT_EQ(loaded.status, TRANSCRIBE_OK);
    EXPECT_STREQ(transcribe_model_variant_string(loaded.model), c.variant);
    EXPECT_STREQ(transcribe_model_arch_string(loaded.model), "whisper");
    const WhisperModel& w = loaded.as<WhisperModel>();
    EXPECT_EQ(static_cast<int32_t>(w.language_codes.size()), c.n_languages);
    EXPECT_EQ(w.tokenizer.piece_to_id("<|startofprev|>"), m.prev_sot());
    EXPECT_EQ(w.tokenizer.piece_to_id("<|0.00|>"), m.ts_begin());
    // Timestamps advance in steps of 0.02 s, so 30.00 s is step 1500 and the pieces number 1501
    // counting "<|0.00|>".
    EXPECT_EQ(w.tokenizer.piece_to_id("<|30.00|>"), m.ts_begin() + 1500);
    EXPECT_EQ(w.hparams.nb_max_frames, 3000);
    EXPECT_EQ(w.hparams.enc_ffn_dim, 4 * m.d);
    EXPECT_NE(w.weight_buffer, nullptr);
    if (c.multilingual) {
      EXPECT_EQ(w.tokenizer.piece_to_id("<|translate|>"), 50358);
      EXPECT_EQ(w.language_token_ids.front(), 50259);
    } else {
      // piece_to_id answers -1 for a piece that is not in the vocabulary. An English-only model
      // still lists one language code, but it has no language ids and cannot translate.
      EXPECT_EQ(w.tokenizer.piece_to_id("<|translate|>"), -1);
      EXPECT_TRUE(w.language_token_ids.empty());
      EXPECT_EQ(w.capabilities.translate, 0);
    }
  }
}

// The timestamp pieces a file of the older format is given read with a point under every
// numeric locale (here German, whose decimal separator is a comma).
TEST(WhisperLegacyLoad, TimestampPiecesCarryAPointInEveryLocale) {
  TempDir dir;
  TinyWhisper m;
  m.f16 = true;
  // Written before the locale object exists, so that only the loading, where the pieces get their
  // names, runs under the comma locale.
  ASSERT_TRUE(whisper_test::write_legacy_bin(m, dir.file("m.bin")));
  parlen_test::CommaDecimalNumbers german;
  if (!german.ok()) GTEST_SKIP() << "de_DE.UTF-8 cannot be built here (Debian's locales package)";
  LoadedFile loaded;
  load(dir.file("m.bin"), loaded);
  ASSERT_EQ(loaded.status, TRANSCRIBE_OK);
  const WhisperModel& w = loaded.as<WhisperModel>();
  // 0.02 s is the first step after zero and 29.98 / 0.02 gives step 1499. Formatting that followed
  // the locale would produce "<|0,02|>" instead, which the last check rules out.
  EXPECT_EQ(w.tokenizer.piece_to_id("<|0.02|>"), m.ts_begin() + 1);
  EXPECT_EQ(w.tokenizer.piece_to_id("<|29.98|>"), m.ts_begin() + 1499);
  EXPECT_EQ(w.tokenizer.piece_to_id("<|0,02|>"), -1);
}

TEST(WhisperLegacyLoad, IncompleteOrForeignTensorDirectory) {
  TempDir dir;
  TinyWhisper m;
  m.multilingual = false;
  ASSERT_TRUE(whisper_test::write_legacy_bin(m, dir.file("ok.bin")));
  std::vector<unsigned char> bytes = speech_test::read_file_bytes(dir.file("ok.bin"));
  ASSERT_FALSE(bytes.empty());

  // A renamed tensor is both missing under its own name and unconsumed under the new one.
  const std::string from = "decoder.ln.bias";
  // Both names have 15 characters, so the patch leaves the stored name length and every following
  // offset as they were; a longer or shorter name would break the file's structure and test
  // something else.
  const std::string to = "decoder.ln.bia2";
  auto it = std::search(bytes.begin(), bytes.end(), from.begin(), from.end());
  // The search has to succeed before the copy, which would otherwise write past the end of the
  // buffer.
  ASSERT_NE(it, bytes.end());
  std::copy(to.begin(), to.end(), it);
  ASSERT_TRUE(speech_test::write_file_bytes(dir.file("renamed.bin"), bytes));
  // Created before the load, since the message is logged while the file is being read.
  LogCapture log;
  LoadedFile loaded;
  load(dir.file("renamed.bin"), loaded);
  EXPECT_EQ(loaded.status, TRANSCRIBE_ERR_GGUF_LOAD);
  EXPECT_TRUE(
      log.contains("whisper-bin: missing tensor \"decoder.ln.bias\" (canonical \"dec.final_norm.bias\") — "
                   ".bin is incomplete or not "
                   "a whisper model"));
}

TEST(WhisperSession, InitChecksTheFamilyAndFlashSwitches) {
  TempDir dir;
  ASSERT_TRUE(whisper_test::write_gguf(TinyWhisper{}, dir.file("tiny.gguf")));
  LoadedFile loaded;
  load(dir.file("tiny.gguf"), loaded);
  ASSERT_EQ(loaded.status, TRANSCRIBE_OK);

  transcribe_session* session = nullptr;
  // With null parameters both the encoder and the decoder are expected to use flash attention.
  ASSERT_EQ(transcribe_session_init(loaded.model, nullptr, &session), TRANSCRIBE_OK);
  auto* ws = static_cast<transcribe::whisper::WhisperSession*>(session);
  EXPECT_TRUE(ws->enc_use_flash);
  EXPECT_TRUE(ws->dec_use_flash);
  transcribe_session_free(session);

  // Set before the second session is created. The parameters below ask for flash explicitly, so
  // the checks show that the variable outranks the request.
  setenv("TRANSCRIBE_NO_FLASH", "1", 1);
  transcribe_session_params params;
  transcribe_session_params_init(&params);
  params.flash_attn = TRANSCRIBE_FLASH_ON;
  ASSERT_EQ(transcribe_session_init(loaded.model, &params, &session), TRANSCRIBE_OK);
  ws = static_cast<transcribe::whisper::WhisperSession*>(session);
  EXPECT_FALSE(ws->enc_use_flash);
  EXPECT_FALSE(ws->dec_use_flash);
  EXPECT_EQ(transcribe::whisper::kv_type_for(*ws, loaded.as<WhisperModel>()), transcribe::whisper::kKvF16);
  transcribe_session_free(session);
  // The variable belongs to the whole process; left set, it would turn flash off in sessions
  // opened by later tests.
  unsetenv("TRANSCRIBE_NO_FLASH");

  // A model of another family is refused without creating anything.
  struct Other : transcribe_model {};
  // A bare transcribe_model that is not a WhisperModel. The whisper function is called directly,
  // since no loaded file stands behind this object.
  Other other;
  // The pointer still holds the freed session's address; it is reset so that the final check can
  // tell that nothing was stored.
  session = nullptr;
  EXPECT_EQ(transcribe::whisper::whisper_session_init(&other, nullptr, &session),
            TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(session, nullptr);
}

}  // namespace
