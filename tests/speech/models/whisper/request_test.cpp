/*
 * Checks how run parameters and the whisper extension are validated, resolved into a
 * WhisperRequest and laid out as the decoder's token prefix, without loading a model. Fixture
 * stands in for the model with a few vocabulary ids and a one-id-per-byte encoder, and params_with
 * wraps an extension into request parameters. Extensions start from their initialiser, because the
 * size and type it writes are themselves validated. The parameters and the model refer to the
 * extension and to the fixture by pointer, so both must stay alive until preparation returns.
 */
#include "speech/models/whisper/request.h"
#include "speech/models/whisper/run.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace transcribe::whisper {
namespace {

// Ids of the 51865-piece multilingual vocabulary. Languages follow directly after kSot, and
// timestamps start at kTs, one past kNoTs. Id 50362, between kSop and kNoTs, has no constant here;
// ResolvedFields reaches it as kNoTs - 1.
constexpr int32_t kSop = 50361;
constexpr int32_t kSot = 50258;
constexpr int32_t kNoTs = 50363;
constexpr int32_t kTs = 50364;
constexpr int32_t kEn = 50259;
constexpr int32_t kDe = 50261;
constexpr int32_t kTranscribe = 50359;
constexpr int32_t kTranslate = 50358;

struct Fixture {
  // The codes and ids are matched by position, so an entry added to one list needs its partner in
  // the other.
  std::vector<std::string> codes = {"en", "de"};
  std::vector<int32_t> ids = {kEn, kDe};
  std::map<std::string, int32_t> pieces = {
      {"<|en|>", kEn}, {"<|startofprev|>", kSop}, {"<|endoftext|>", 50257}};

  // The returned model points at this fixture's lists and its lookup captures `this`, so it must
  // not outlive the fixture. The lookup reads the map when called, so a piece erased by a test is
  // gone for the model as well. An English-only model differs in having -1 for both task tokens.
  RequestModel model(bool multilingual = true) {
    RequestModel m;
    m.multilingual = multilingual;
    m.transcribe_token_id = multilingual ? kTranscribe : -1;
    m.translate_token_id = multilingual ? kTranslate : -1;
    m.prev_sot_token_id = kSop;
    m.decoder_start_token_id = kSot;
    m.no_timestamps_token_id = kNoTs;
    m.max_target_positions = 448;
    m.vocab_size = 51865;
    m.eos_token_id = 50257;
    m.language_codes = &codes;
    m.language_token_ids = &ids;
    m.piece_to_id = [this](const std::string& p) {
      auto it = pieces.find(p);
      return it == pieces.end() ? -1 : it->second;
    };
    // Every byte becomes its own id: enough to see what text was encoded.
    m.encode = [](const std::string& text, std::vector<int32_t>& out) {
      // Going through unsigned char keeps bytes above 127 from turning into negative ids.
      for (unsigned char c : text) out.push_back(c);
      return TRANSCRIBE_OK;
    };
    return m;
  }
};

// Sets `present`, which separates these parameters from a default RequestParams, the case of a run
// without parameters. The extension is kept as a pointer and not copied here.
RequestParams params_with(transcribe_whisper_run_ext* ext, int32_t timestamps = 1, int32_t task = 0,
                          const char* language = nullptr) {
  RequestParams p;
  p.present = true;
  p.timestamps = timestamps;
  p.task = task;
  p.language = language;
  p.ext = ext;
  return p;
}

transcribe_whisper_run_ext ext_defaults() {
  transcribe_whisper_run_ext e;
  transcribe_whisper_run_ext_init(&e);
  return e;
}

// The ids the fixture's encoder gives for the same text; this holds for ASCII, where the sign of
// char does not matter.
std::vector<int32_t> bytes_of(const std::string& s) {
  return {s.begin(), s.end()};
}

TEST(WhisperRunExt, InitialiserWritesSizeTypeAndDefaults) {
  unsigned char raw[sizeof(transcribe_whisper_run_ext)];
  // Every byte starts as 0xFF, so one that the initialiser leaves unwritten, padding included,
  // shows up in the comparison.
  std::memset(raw, 0xFF, sizeof raw);
  auto* ext = reinterpret_cast<transcribe_whisper_run_ext*>(raw);
  transcribe_whisper_run_ext_init(ext);
  // Has to hold before the memcmp, which reads 80 bytes from both arrays.
  ASSERT_EQ(sizeof(transcribe_whisper_run_ext), 80u);
  // Offsets of the binary layout, with the values the initialiser must leave.
  unsigned char expected[80] = {};
  auto put = [&](size_t at, const void* v, size_t n) { std::memcpy(expected + at, v, n); };
  const uint64_t size = 80;
  const uint32_t type = 0x4E524857u;
  const int32_t cap = 223;
  const float f[] = {0.2f, 2.4f, -1.0f, 0.6f};
  const float limit = 1.0f;
  // The four floats fill offsets 56 to 71 and the last one ends at 80. Whatever is not put here,
  // such as bytes 12 to 47, 52 to 55 and 72 to 75, must be zero.
  put(0, &size, 8);
  put(8, &type, 4);
  put(48, &cap, 4);
  put(56, f, sizeof f);
  put(76, &limit, 4);
  EXPECT_EQ(std::memcmp(raw, expected, 80), 0);

  // Null has to be accepted and ignored; returning without a crash is the whole check.
  transcribe_whisper_run_ext_init(nullptr);

  transcribe_whisper_chunk_trace trace;
  std::memset(&trace, 0xAB, sizeof trace);
  transcribe_whisper_chunk_trace_init(&trace);
  EXPECT_EQ(sizeof trace, 48u);
  EXPECT_EQ(trace.struct_size, 48u);
  EXPECT_EQ(trace.temperature_index, 0);
  EXPECT_EQ(trace.skipped, 0);
  transcribe_whisper_chunk_trace_init(nullptr);
}

TEST(WhisperRunExt, OperationTableChecks) {
  EXPECT_TRUE(whisper_ext_check(nullptr, TRANSCRIBE_EXT_RUN, TRANSCRIBE_EXT_WHISPER_RUN));
  EXPECT_FALSE(whisper_ext_check(nullptr, TRANSCRIBE_EXT_STREAM, TRANSCRIBE_EXT_WHISPER_RUN));
  EXPECT_FALSE(whisper_ext_check(nullptr, TRANSCRIBE_EXT_RUN, TRANSCRIBE_EXT_SORTFORMER_STREAM));

  transcribe_whisper_run_ext e = ext_defaults();
  transcribe_run_params p;
  transcribe_run_params_init(&p);
  EXPECT_EQ(whisper_run_validate(nullptr, nullptr), TRANSCRIBE_OK);
  EXPECT_EQ(whisper_run_validate(nullptr, &p), TRANSCRIBE_OK);
  p.ext = &e;
  EXPECT_EQ(whisper_run_validate(nullptr, &p), TRANSCRIBE_OK);
  // The full structure takes 80 bytes, and both 72 and 8 are refused as too short.
  e.struct_size = 72;
  EXPECT_EQ(whisper_run_validate(nullptr, &p), TRANSCRIBE_ERR_STRUCT_SIZE);
  e.struct_size = 8;
  EXPECT_EQ(whisper_run_validate(nullptr, &p), TRANSCRIBE_ERR_STRUCT_SIZE);
  // A size of 16 is below the 72 just refused, yet the expected status is the one for a wrong
  // type: the type is judged before the full size is demanded.
  e.struct_size = 16;
  e.ext_type = 0x12345678;
  EXPECT_EQ(whisper_run_validate(nullptr, &p), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

TEST(WhisperRequestRules, TemperatureLadder) {
  struct Case {
    float start, step;
    size_t count;
    float last;
  };
  // Summed by repeated float addition because the comparison below is exact; writing 0.9f could
  // differ in the last bit.
  const float tenth_steps = 0.0f + 0.3f + 0.3f + 0.3f;
  // Steps are added as long as the temperature stays within 1: from 0 by 0.3 gives 0, 0.3, 0.6 and
  // 0.9, since 1.2 is too high. A start already above 1 is kept as the only attempt. Adding 1e-12
  // to 0.5f leaves the float unchanged, so a ladder that simply kept adding would never end; one
  // entry is expected instead.
  const std::vector<Case> cases = {
      {0.0f, 0.2f, 6, 0.0f + 0.2f + 0.2f + 0.2f + 0.2f + 0.2f},
      {0.0f, 0.3f, 4, tenth_steps},
      {0.5f, 0.0f, 1, 0.5f},
      {1.5f, 0.2f, 1, 1.5f},
      {0.5f, 1e-12f, 1, 0.5f},
  };
  for (const auto& c : cases) {
    const auto ladder = temperature_ladder(c.start, c.step);
    ASSERT_EQ(ladder.size(), c.count) << c.start << " + " << c.step;
    EXPECT_EQ(ladder.back(), c.last);
  }
  // Only the size is compared, because NaN is not equal even to itself.
  EXPECT_EQ(temperature_ladder(std::nanf(""), 0.2f).size(), 1u);
}

TEST(WhisperRequestRules, InitialTimestampIndex) {
  const float inf = std::numeric_limits<float>::infinity();
  // The index is the limit divided by 0.02 s, so 0.5 s gives 25. Negative, infinite and NaN limits
  // give -1, while negative zero counts as zero. A finite limit too large for the index, such as
  // 1e30, is held at the int32_t maximum.
  const std::vector<std::pair<float, int32_t>> cases = {
      {1.0f, 50}, {0.5f, 25},          {0.0f, 0},
      {-0.0f, 0}, {-0.5f, -1},         {inf, -1},
      {-inf, -1}, {std::nanf(""), -1}, {1e30f, std::numeric_limits<int32_t>::max()}};
  for (const auto& [limit, index] : cases) EXPECT_EQ(initial_timestamp_index(limit), index) << limit;
}

TEST(WhisperRequestRules, PreparationStatuses) {
  Fixture fx;
  struct Case {
    const char* name;
    bool multilingual;
    int32_t timestamps;
    int32_t task;
    const char* language;
    // A plain function pointer, so the edits must be lambdas without captures.
    void (*edit)(transcribe_whisper_run_ext&);
    int status;
  };
  // Static, so that the captureless lambdas below can name the arrays.
  static const int32_t with_sop[] = {kSop, 100};
  static const int32_t sop_later[] = {100, kSop};
  // Several cases come in pairs that mark where a rule ends. On an English-only model "en" passes
  // and "EN" does not. kSop is refused as the first prompt id but allowed later. In prompt text
  // "<|en|>" is refused because the vocabulary knows it, while the unknown "<|zz|>" and an
  // unclosed "<|" are ordinary text.
  const std::vector<Case> cases = {
      {"defaults", true, 1, 0, nullptr, [](transcribe_whisper_run_ext&) {}, TRANSCRIBE_OK},
      {"word timestamps", true, 3, 0, nullptr, [](transcribe_whisper_run_ext&) {},
       TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS},
      {"translate on an English-only model", false, 1, 1, nullptr, [](transcribe_whisper_run_ext&) {},
       TRANSCRIBE_ERR_INVALID_ARGUMENT},
      {"EN on an English-only model (case-sensitive)", false, 1, 0, "EN", [](transcribe_whisper_run_ext&) {},
       TRANSCRIBE_ERR_INVALID_ARGUMENT},
      {"en on an English-only model", false, 1, 0, "en", [](transcribe_whisper_run_ext&) {}, TRANSCRIBE_OK},
      {"language not in the table", true, 1, 0, "xx", [](transcribe_whisper_run_ext&) {},
       TRANSCRIBE_ERR_INVALID_ARGUMENT},
      {"extension too short", true, 1, 0, nullptr, [](transcribe_whisper_run_ext& e) { e.struct_size = 72; },
       TRANSCRIBE_ERR_STRUCT_SIZE},
      {"extension of another type", true, 1, 0, nullptr,
       [](transcribe_whisper_run_ext& e) { e.ext_type = 1; }, TRANSCRIBE_ERR_INVALID_ARGUMENT},
      {"all segments without conditioning", true, 1, 0, nullptr,
       [](transcribe_whisper_run_ext& e) { e.prompt_condition = TRANSCRIBE_WHISPER_PROMPT_ALL_SEGMENTS; },
       TRANSCRIBE_ERR_INVALID_ARGUMENT},
      {"prompt tokens starting with sop", true, 1, 0, nullptr,
       [](transcribe_whisper_run_ext& e) {
         e.prompt_tokens = with_sop;
         e.n_prompt_tokens = 2;
       },
       TRANSCRIBE_ERR_INVALID_ARGUMENT},
      {"prompt tokens with sop later", true, 1, 0, nullptr,
       [](transcribe_whisper_run_ext& e) {
         e.prompt_tokens = sop_later;
         e.n_prompt_tokens = 2;
       },
       TRANSCRIBE_OK},
      {"special piece in the prompt text", true, 1, 0, nullptr,
       [](transcribe_whisper_run_ext& e) { e.initial_prompt = "<|en|> hello"; },
       TRANSCRIBE_ERR_INVALID_ARGUMENT},
      {"unclosed piece opener is plain text", true, 1, 0, nullptr,
       [](transcribe_whisper_run_ext& e) { e.initial_prompt = "a <| b"; }, TRANSCRIBE_OK},
      {"unknown piece is allowed", true, 1, 0, nullptr,
       [](transcribe_whisper_run_ext& e) { e.initial_prompt = "<|zz|> b"; }, TRANSCRIBE_OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh defaults for every case, so no edit reaches the next one.
    transcribe_whisper_run_ext e = ext_defaults();
    c.edit(e);
    WhisperRequest req;
    EXPECT_EQ(prepare_whisper_request(fx.model(c.multilingual),
                                      params_with(&e, c.timestamps, c.task, c.language), req),
              c.status);
  }
}

TEST(WhisperRequestRules, MissingStartOfPreviousToken) {
  Fixture fx;
  fx.pieces.erase("<|startofprev|>");
  RequestModel model = fx.model();
  // Both the id and the piece erased above have to go, so that neither can supply the token.
  model.prev_sot_token_id = -1;
  struct Case {
    const char* prompt;
    uint8_t condition;
    int status;
  };
  // The token is needed only when something precedes the transcript: a prompt such as "hi", or
  // conditioning on earlier windows. With a null prompt and no conditioning its absence does no
  // harm.
  for (const Case& c : std::vector<Case>{{nullptr, 0, TRANSCRIBE_OK},
                                         {"", 0, TRANSCRIBE_OK},
                                         {"hi", 0, TRANSCRIBE_ERR_GGUF_LOAD},
                                         {nullptr, 1, TRANSCRIBE_ERR_GGUF_LOAD}}) {
    transcribe_whisper_run_ext e = ext_defaults();
    e.initial_prompt = c.prompt;
    e.condition_on_prev_tokens = c.condition;
    WhisperRequest req;
    EXPECT_EQ(prepare_whisper_request(model, params_with(&e), req), c.status)
        << (c.prompt ? c.prompt : "(null)");
  }
}

TEST(WhisperRequestRules, ResolvedFields) {
  Fixture fx;
  transcribe_whisper_run_ext e = ext_defaults();
  e.initial_prompt = "  hello \n";
  WhisperRequest req;
  ASSERT_EQ(prepare_whisper_request(fx.model(), params_with(&e, 2, 1, "de"), req), TRANSCRIBE_OK);
  EXPECT_TRUE(req.want_ts);
  EXPECT_EQ(req.task_token, kTranslate);
  EXPECT_EQ(req.language_token, kDe);
  EXPECT_EQ(req.ts_begin, kTs);
  EXPECT_EQ(req.nospeech_id, kNoTs - 1);
  EXPECT_EQ(req.sop, kSop);
  // The blanks around the text are trimmed and a single space is put in front before encoding.
  EXPECT_EQ(req.prompt_tokens, bytes_of(" hello"));
  // Half the decoder's 448 positions less one: 448 / 2 - 1 = 223.
  EXPECT_EQ(req.prompt_cap, 223);
  EXPECT_EQ(req.temperatures.size(), 6u);
  EXPECT_EQ(req.initial_ts_index, 50);

  // A prompt of nothing but blanks must give no ids at all, not the lone leading space. `req` is
  // reused on purpose of these checks: the " hello" ids of the previous call must not survive.
  e.initial_prompt = " \t\r\n ";
  ASSERT_EQ(prepare_whisper_request(fx.model(), params_with(&e), req), TRANSCRIBE_OK);
  EXPECT_TRUE(req.prompt_tokens.empty());

  // Without run parameters: no timestamps, transcribe, language detected later.
  ASSERT_EQ(prepare_whisper_request(fx.model(), RequestParams{}, req), TRANSCRIBE_OK);
  EXPECT_FALSE(req.want_ts);
  EXPECT_EQ(req.task_token, kTranscribe);
  EXPECT_EQ(req.language_token, -1);
}

TEST(WhisperRequestRules, PromptCapKeepsTheLastIds) {
  Fixture fx;
  std::vector<int32_t> ids(300);
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<int32_t>(i + 1);
  transcribe_whisper_run_ext e = ext_defaults();
  // Zero selects the default cap of 223 and does not mean an empty prompt.
  e.max_prompt_tokens = 0;
  e.prompt_tokens = ids.data();
  e.n_prompt_tokens = ids.size();
  WhisperRequest req;
  ASSERT_EQ(prepare_whisper_request(fx.model(), params_with(&e), req), TRANSCRIBE_OK);
  ASSERT_EQ(req.prompt_tokens.size(), 223u);
  // The ids are 1 to 300 and the last 223 are kept, so the first survivor is 300 - 223 + 1 = 78.
  EXPECT_EQ(req.prompt_tokens.front(), 78);
  EXPECT_EQ(req.prompt_tokens.back(), 300);
}

TEST(WhisperDecoderPrefix, Layouts) {
  Fixture fx;
  transcribe_whisper_run_ext e = ext_defaults();
  static const int32_t prompt[] = {7, 8};
  e.prompt_tokens = prompt;
  e.n_prompt_tokens = 2;
  WhisperRequest req;
  // Timestamps are off in this request, which is why each expected prefix ends in kNoTs.
  ASSERT_EQ(prepare_whisper_request(fx.model(), params_with(&e, 0, 0, "en"), req), TRANSCRIBE_OK);

  // First window: the prompt, then sot, language, task, no-timestamps.
  DecoderPrefix first = decoder_prefix(req, {}, true, false);
  EXPECT_EQ(first.tokens, (std::vector<int32_t>{kSop, 7, 8, kSot, kEn, kTranscribe, kNoTs}));
  // The index counts what stands before kSot, here kSop, 7 and 8.
  EXPECT_EQ(first.sot_index, 3u);
  // Later windows without conditioning: no prompt with FIRST_SEGMENT.
  EXPECT_EQ(decoder_prefix(req, {}, false, false).tokens,
            (std::vector<int32_t>{kSot, kEn, kTranscribe, kNoTs}));
  // Conditioned: a slice ending in two timestamps loses its final one.
  const std::vector<std::vector<int32_t>> previous = {{kTs, 20, kTs + 3, kTs + 3}, {kTs + 3, 21, kTs + 9}};
  // The first slice ends in kTs + 3 twice and loses one of them; the second ends in a single
  // timestamp and is kept whole. kSop opens the prefix although the prompt ids 7 and 8 are absent,
  // because earlier text now precedes kSot.
  EXPECT_EQ(
      decoder_prefix(req, previous, false, true).tokens,
      (std::vector<int32_t>{kSop, kTs, 20, kTs + 3, kTs + 3, 21, kTs + 9, kSot, kEn, kTranscribe, kNoTs}));
}

TEST(WhisperDecoderPrefix, AllSegmentsCanOutgrowTheDecoderContext) {
  Fixture fx;
  std::vector<int32_t> ids(223, 5);
  transcribe_whisper_run_ext e = ext_defaults();
  e.prompt_condition = TRANSCRIBE_WHISPER_PROMPT_ALL_SEGMENTS;
  // Required with ALL_SEGMENTS; without conditioning, preparation would refuse the request.
  e.condition_on_prev_tokens = 1;
  e.prompt_tokens = ids.data();
  e.n_prompt_tokens = ids.size();
  WhisperRequest req;
  ASSERT_EQ(prepare_whisper_request(fx.model(), params_with(&e, 0, 0, "en"), req), TRANSCRIBE_OK);
  // The 300 earlier ids are cut to 223, separately from the 223 prompt ids. The total is 1 + 223 +
  // 223 + 4 = 451, three more than max_target_positions, so decoder_prefix does not hold its
  // result to the decoder's context.
  const std::vector<std::vector<int32_t>> previous = {std::vector<int32_t>(300, 9)};
  // sop + 223 prompt ids + 223 previous ids + sot, language, task, no-timestamps.
  EXPECT_EQ(decoder_prefix(req, previous, false, true).tokens.size(), 451u);
}

}  // namespace
}  // namespace transcribe::whisper
