// Loading canary files: what a good file announces, how its language table is built, and
// a table of malformed files, each refused with its status and message.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ggml.h"
#include "speech/include/transcribe.h"
#include "speech/models/canary/model.h"
#include "tests/speech/kit/gguf_fixture.h"
#include "tests/speech/kit/log_capture.h"
#include "tests/speech/models/canary/canary_fixture.h"

namespace {

using canary_test::TensorSpec;
using canary_test::TinyCanary;
using speech_test::GgufFixture;
using transcribe::canary::CanaryModel;

using KeyEdit = std::function<void(GgufFixture&)>;
using TensorEdit = std::function<void(std::vector<TensorSpec>&)>;

// Owns the model through a raw pointer and frees it at the end of the scope, also when a load was
// refused and the pointer is null. Hand it on by reference, as `load` takes it: a copy would free
// the same model twice.
struct Loaded {
  transcribe_status status = TRANSCRIBE_OK;
  transcribe_model* model = nullptr;
  ~Loaded() { transcribe_model_free(model); }
  // The cast is unchecked, so call this only after a successful load of a canary file.
  const CanaryModel& canary() const { return *static_cast<const CanaryModel*>(model); }
};

// Writes the fixture with the given edits and loads it through the public API. It returns void
// because ASSERT_TRUE needs that, and so hands its results back through `out`. Left-out edits are
// empty functions and leave the file as the fixture describes it. The directory object ends with
// this call, so the model is used after that point without its file.
void load(Loaded& out, const TinyCanary& m, const KeyEdit& keys = {}, const TensorEdit& tensors = {}) {
  speech_test::TempDir dir;
  ASSERT_TRUE(canary_test::write_gguf(m, dir.file("m.gguf"), keys, tensors));
  out.status = transcribe_model_load_file(dir.file("m.gguf").c_str(), nullptr, &out.model);
}

// Returns a pointer into the vector, valid until an element is added or removed. It is null for an
// unknown name, and the callers dereference it directly, so they must name a tensor the fixture
// really writes.
TensorSpec* find(std::vector<TensorSpec>& specs, const std::string& name) {
  for (TensorSpec& t : specs)
    if (t.name == name) return &t;
  return nullptr;
}

TEST(CanaryModel, AnnouncesWhatTheFileDescribes) {
  Loaded l;
  load(l, TinyCanary{});
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  transcribe_capabilities caps;
  // The size must be set before the call, since it tells the library which layout of the struct
  // the caller was built with.
  caps.struct_size = sizeof caps;
  ASSERT_EQ(transcribe_model_get_capabilities(l.model, &caps), TRANSCRIBE_OK);
  EXPECT_EQ(caps.sample_rate, 16000);
  EXPECT_EQ(caps.translate, 1);
  EXPECT_EQ(caps.timestamp_kind, TRANSCRIBE_TIMESTAMPS_NONE);
  // The longest audio follows from the position limit: 5000 encoder frames of 8 mel frames of 160
  // samples are 6400000 samples, which at 16 kHz is 400000 ms. The `ull` matters because
  // multiplying by 1000 before the division reaches 6400000000, more than 32 bits hold.
  EXPECT_EQ(caps.max_audio_ms, 5000ull * 8 * 160 * 1000 / 16000);
  EXPECT_TRUE(transcribe_model_supports(l.model, TRANSCRIBE_FEATURE_PNC));
  EXPECT_FALSE(transcribe_model_supports(l.model, TRANSCRIBE_FEATURE_ITN));
  EXPECT_STREQ(transcribe_model_arch_string(l.model), "canary");
  EXPECT_EQ(l.canary().variant, "canary");
  EXPECT_EQ(l.canary().stop_token_id, canary_test::kEos);
  // The order is checked as well as the content, because lang_codes and lang_token_ids are matched
  // by index.
  EXPECT_EQ(l.canary().hparams.lang_codes, (std::vector<std::string>{"en", "de"}));
}

// `codes` and `ids` run in parallel: ids[i] is the token of codes[i].
struct LanguageCase {
  const char* name;
  KeyEdit keys;
  std::vector<std::string> codes;
  std::vector<int32_t> ids;
};

TEST(CanaryModel, BuildsTheLanguageTable) {
  // The table joins two lists from the file, the canary lang_codes key first and general.languages
  // after it, and keeps a language only if its token id is present. Either list can supply a
  // language alone, as the first case shows by removing lang_codes.
  const std::vector<LanguageCase> cases = {
      {"only_general_languages",
       [](GgufFixture& g) { g.remove_key("stt.canary.tokenizer.lang_codes"); },
       {"en", "de"},
       {canary_test::kEn, canary_test::kDe}},
      {"duplicates_kept_at_their_first_place",
       [](GgufFixture& g) {
         // The first list gives "de"; the second adds "en" and repeats "de", which is not added
         // again. The result is de, en and not the order of general.languages.
         g.set_str_array("stt.canary.tokenizer.lang_codes", {"de"});
         g.set_str_array("general.languages", {"en", "de"});
       },
       {"de", "en"},
       {canary_test::kDe, canary_test::kEn}},
      {"code_without_its_id_left_out",
       [](GgufFixture& g) {
         // No id key exists for "fr", so it is dropped without an error and the load still
         // succeeds.
         g.set_str_array("general.languages", {"en", "de", "fr"});
       },
       {"en", "de"},
       {canary_test::kEn, canary_test::kDe}},
      // A converter's uint32(-1) for "none" reads as a negative id: the language is absent.
      {"language_id_of_all_ones_left_out",
       [](GgufFixture& g) { g.set_u32("stt.canary.special.lang.en_id", 0xFFFFFFFFu); },
       {"de"},
       {canary_test::kDe}},
      {"lang_codes_of_another_type_ignored",
       [](GgufFixture& g) { g.set_u32("stt.canary.tokenizer.lang_codes", 3); },
       {"en", "de"},
       {canary_test::kEn, canary_test::kDe}},
  };
  for (const LanguageCase& c : cases) {
    SCOPED_TRACE(c.name);
    Loaded l;
    load(l, TinyCanary{}, c.keys);
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    EXPECT_EQ(l.canary().hparams.lang_codes, c.codes);
    EXPECT_EQ(l.canary().hparams.lang_token_ids, c.ids);
  }
}

// A special id stored as a UINT32 of 2^31 and above (uint32(-1), a converter's "none") reads as
// a negative id: the file loads, and the id counts as absent, as one never written.
TEST(CanaryModel, SpecialIdsBeyondTheIntRangeReadAsAbsent) {
  using transcribe::canary::CanaryHParams;
  // The member pointer lets one loop check different id fields. `read` is the stored 32-bit
  // pattern seen as a signed number: 0xFFFFFFFE is 2^32 - 2 and so reads as -2.
  struct Case {
    const char* key;
    uint32_t value;
    int32_t CanaryHParams::*field;
    int32_t read;
  };
  for (const Case& c :
       {Case{"stt.canary.special.pnc_id", 0xFFFFFFFFu, &CanaryHParams::pnc_id, -1},
        Case{"stt.canary.special.translate_id", 0x80000000u, &CanaryHParams::translate_id, INT32_MIN},
        Case{"stt.canary.special.pad_id", 0xFFFFFFFEu, &CanaryHParams::pad_id, -2}}) {
    SCOPED_TRACE(c.key);
    Loaded l;
    // Capturing by reference is fine here, since the edit runs inside `load`, while `c` still
    // exists. The pad id shows a fine distinction: its key must be in the file, as the malformed
    // table checks, yet a value that reads as negative is accepted.
    load(l, TinyCanary{}, [&](GgufFixture& g) { g.set_u32(c.key, c.value); });
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    EXPECT_EQ(l.canary().hparams.*c.field, c.read);
  }
}

TEST(CanaryModel, AcceptsWhatTheFormatAllows) {
  // Empty braces stand for the default fixture or for no edit, so each case states only how it
  // departs from a plain good file.
  struct Case {
    const char* name;
    TinyCanary model;
    KeyEdit keys;
    TensorEdit tensors;
  };
  // Q8_0 stores values in blocks of 32, so the row length of each quantised matrix must be a
  // multiple of 32. The fixture's encoder width of 8 would not fit, hence the widths 32 and 64.
  TinyCanary q4k;
  q4k.matrix_type = GGML_TYPE_Q8_0;
  q4k.d = 32;
  q4k.ff = 64;
  q4k.dec_ff = 64;
  // These files differ from the default in ways the loader must tolerate: extra tensors it does
  // not need, a flag it only stores, or a missing key that another one can replace. Only the load
  // status is checked, not what the model does afterwards.
  const std::vector<Case> cases = {
      {"quantised_matrices", q4k, {}, {}},
      {"quantised_token_embedding",
       {},
       {},
       [](std::vector<TensorSpec>& t) { find(t, "dec.embed.token.weight")->type = GGML_TYPE_Q8_0; }},
      {"stray_projection_ignored",
       [] {
         TinyCanary m;
         // The encoder width must then equal the decoder's 32, or the file would be refused for
         // its widths before the stray tensor could matter.
         m.projection = false;
         m.d = 32;
         return m;
       }(),
       {},
       [](std::vector<TensorSpec>& t) {
         // A projection weight in a file whose header says there is no projection. The loader must
         // go by the header and leave the tensor unused.
         t.push_back({"enc.proj.weight", {32, 32}, {}, 5, GGML_TYPE_F32});
       }},
      {"linear_pos_bias_ignored",
       {},
       {},
       [](std::vector<TensorSpec>& t) {
         t.push_back({"enc.blocks.0.attn.linear_pos.bias", {8}, {}, 5, 0});
       }},
      {"post_ln_flag_stored_only",
       {},
       [](GgufFixture& g) { g.set_bool("stt.canary.decoder.pre_ln", false); },
       {}},
      {"eos_from_endoftext_key", {}, [](GgufFixture& g) { g.remove_key("tokenizer.ggml.eos_token_id"); }, {}},
      {"no_length_limit", {}, [](GgufFixture& g) { g.set_u32("stt.canary.encoder.pos_emb_max_len", 0); }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loaded l;
    load(l, c.model, c.keys, c.tensors);
    EXPECT_EQ(l.status, TRANSCRIBE_OK);
  }
}

// One way to spoil the default fixture, with the status and log message it must produce. An empty
// `message` means that only the status is checked.
struct MalformedCase {
  const char* name;
  KeyEdit keys;
  TensorEdit tensors;
  transcribe_status status;
  const char* message;
};

// Builds the whole table on each call. The small factories below return edits for one key or
// tensor, and cases that need more than one change write their own lambda.
std::vector<MalformedCase> malformed_cases() {
  // The returned edits keep the bare `const char*`, not a copy of the text. This works because
  // each caller passes a string literal, which outlives the table; a temporary string would leave
  // them dangling.
  auto remove = [](const char* key) { return [key](GgufFixture& g) { g.remove_key(key); }; };
  auto set_u32 = [](const char* key, uint32_t v) { return [key, v](GgufFixture& g) { g.set_u32(key, v); }; };
  auto set_str = [](const char* key, const char* v) {
    return [key, v](GgufFixture& g) { g.set_str(key, v); };
  };
  // Removes the tensor from the list before the file is written. The size is read again on each
  // pass, so the loop stays in range after the erase. A misspelt name removes nothing, and the
  // case then fails because the file loads.
  auto drop = [](const char* name) {
    return [name](std::vector<TensorSpec>& t) {
      for (size_t i = 0; i < t.size(); ++i)
        if (t[i].name == name) t.erase(t.begin() + static_cast<std::ptrdiff_t>(i));
    };
  };
  // Changes the shape and clears the explicit values, whose count belonged to the old shape.
  auto reshape = [](const char* name, std::vector<int64_t> ne) {
    return [name, ne](std::vector<TensorSpec>& t) {
      TensorSpec* s = find(t, name);
      s->ne = ne;
      s->values.clear();
    };
  };
  // Changes the type but not the shape. For a block type such as Q8_0 the row length must already
  // be a multiple of 32.
  auto retype = [](const char* name, int type) {
    return [name, type](std::vector<TensorSpec>& t) { find(t, name)->type = type; };
  };
  // Short name for the one status that all rows of the table expect, so the message is what tells
  // the refusals apart.
  const transcribe_status k4 = TRANSCRIBE_ERR_GGUF_LOAD;
  // Ids pass two range checks, which the last rows separate. 2147483647 fails the wide one, [0,
  // 16777216]. 4096 and 20 pass it and fail the narrow one, [0, 19], set by the 20 vocabulary
  // entries. 0x80000000 reads as negative, thus as absent, and is reported by the narrow check
  // because the start token is mandatory.
  return {
      {"missing_layer_count",
       remove("stt.canary.encoder.n_layers"),
       {},
       k4,
       "canary: required KV \"stt.canary.encoder.n_layers\" missing or wrong type"},
      {"layer_count_of_another_type",
       set_str("stt.canary.decoder.n_layers", "2"),
       {},
       k4,
       "canary: required KV \"stt.canary.decoder.n_layers\" missing or wrong type"},
      {"width_beyond_int_range",
       set_u32("stt.canary.encoder.d_model", 0x80000000u),
       {},
       k4,
       "canary: stt.canary.encoder.d_model = 2147483648 out of range [1, 65536]"},
      {"zero_decoder_layers",
       set_u32("stt.canary.decoder.n_layers", 0),
       {},
       k4,
       "canary: stt.canary.decoder.n_layers = 0 out of range [1, 1024]"},
      {"encoder_heads_not_dividing",
       set_u32("stt.canary.encoder.n_heads", 3),
       {},
       k4,
       "canary: encoder d_model (8) not divisible by n_heads (3)"},
      {"decoder_heads_not_dividing",
       set_u32("stt.canary.decoder.n_heads", 5),
       {},
       k4,
       "canary: decoder d_model (32) not divisible by n_heads (5)"},
      {"unknown_activation",
       set_str("stt.canary.decoder.activation", "gelu"),
       {},
       k4,
       "canary: unsupported decoder activation \"gelu\" (only relu, silu, swish are implemented)"},
      {"unknown_frontend",
       set_str("stt.frontend.type", "fbank"),
       {},
       k4,
       "canary: unsupported frontend type \"fbank\" (only \"mel\")"},
      {"unknown_window",
       set_str("stt.frontend.window", "hamming"),
       {},
       k4,
       "canary: unsupported frontend window \"hamming\" (only \"hann\")"},
      {"unknown_normalize",
       set_str("stt.frontend.normalize", "none"),
       {},
       k4,
       "canary: unsupported frontend normalize \"none\""},
      {"fft_not_power_of_two",
       set_u32("stt.frontend.n_fft", 400),
       {},
       k4,
       "canary: frontend n_fft (400) must be a power of 2"},
      {"unknown_pad_mode",
       set_str("stt.frontend.pad_mode", "edge"),
       {},
       k4,
       "canary: unsupported frontend pad_mode \"edge\""},
      {"unknown_prompt_format",
       set_str("stt.canary.tokenizer.prompt_format", "whisper"),
       {},
       k4,
       "canary: unsupported prompt_format \"whisper\" (only \"canary\" and \"canary2\")"},
      {"missing_required_special_id",
       remove("stt.canary.special.pad_id"),
       {},
       k4,
       "canary: required special-token KV missing: stt.canary.special.pad_id"},
      {"required_special_id_of_another_type",
       set_str("stt.canary.special.startoftranscript_id", "x"),
       {},
       k4,
       "canary: special-token KV stt.canary.special.startoftranscript_id has wrong type"},
      {"optional_special_id_of_another_type",
       set_str("stt.canary.special.pnc_id", "x"),
       {},
       k4,
       "canary: optional special-token KV stt.canary.special.pnc_id has wrong type"},
      {"language_id_of_another_type",
       set_str("stt.canary.special.lang.de_id", "x"),
       {},
       k4,
       "canary: stt.canary.special.lang.de_id wrong type"},
      {"pairs_of_another_type", set_u32("stt.translation.pairs", 1), {}, k4, ""},
      {"vocabulary_mismatch",
       set_u32("stt.canary.decoder.vocab_size", 21),
       {},
       k4,
       "canary: tokenizer vocab (20) != stt.canary.decoder.vocab_size (21)"},
      {"no_stop_token",
       [](GgufFixture& g) {
         // Both sources of a stop token have to go. With only this key removed the file still
         // loads, as the eos_from_endoftext_key case above shows.
         g.remove_key("tokenizer.ggml.eos_token_id");
         // The key stays in the file but its negative value counts as no id.
         g.set_i32("stt.canary.special.endoftext_id", -1);
       },
       {},
       k4,
       "canary: GGUF tokenizer has no eos_token_id and no stt.canary.special.endoftext_id \xE2\x80\x94 "
       "regenerate GGUF"},
      {"encoder_width_differs_without_projection",
       [](GgufFixture& g) { g.set_bool("stt.canary.decoder.encoder_decoder_proj", false); },
       {},
       k4,
       "canary: encoder d_model (8) != decoder d_model (32) without an encoder-decoder projection"},
      {"missing_layer_tensor",
       {},
       drop("enc.blocks.1.conv.bn.running_var"),
       k4,
       "canary: missing tensor \"enc.blocks.1.conv.bn.running_var\""},
      {"missing_projection", {}, drop("enc.proj.bias"), k4, "canary: missing tensor \"enc.proj.bias\""},
      {"missing_token_embedding",
       {},
       drop("dec.embed.token.weight"),
       k4,
       "canary: missing tensor \"dec.embed.token.weight\""},
      {"token_embedding_too_short",
       {},
       reshape("dec.embed.token.weight", {32, 19}),
       k4,
       "canary: dec.embed.token.weight shape [32,19] expected [32,20]"},
      {"head_of_wrong_shape",
       {},
       reshape("dec.head.weight", {32, 19}),
       k4,
       "canary: tensor \"dec.head.weight\" shape mismatch: expected ne[1]=20, got 19"},
      {"position_table_in_f16",
       {},
       retype("dec.embed.pos_enc", GGML_TYPE_F16),
       k4,
       "canary: tensor \"dec.embed.pos_enc\" type mismatch"},
      {"quantised_convolution",
       {},
       [](std::vector<TensorSpec>& t) {
         TensorSpec* s = find(t, "enc.blocks.0.conv.depthwise.weight");
         // The first dimension becomes 32, one whole Q8_0 block, so that the tensor can be written
         // at all. The loader then refuses the type, which is what this case is about.
         s->ne = {32, 1, 8};
         s->values.clear();
         s->type = GGML_TYPE_Q8_0;
       },
       k4,
       "canary: tensor \"enc.blocks.0.conv.depthwise.weight\" type mismatch"},
      {"quantised_norm",
       {},
       [](std::vector<TensorSpec>& t) {
         TensorSpec* s = find(t, "dec.norm.weight");
         // No reshape is needed here: the decoder norm has 32 values, which already make one full
         // block.
         s->type = GGML_TYPE_Q8_0;
       },
       k4,
       "canary: tensor \"dec.norm.weight\" type mismatch"},
      {"filterbank_of_wrong_size",
       {},
       [](std::vector<TensorSpec>& t) {
         // 257 x 127 makes 32639 elements, while the loader expects 257 x 128 = 32896, one band
         // more.
         t.push_back({"frontend.mel_filterbank", {257, 127}, {}, 3, 0});
       },
       k4,
       "canary: tensor \"frontend.mel_filterbank\" has 32639 elements, expected 32896"},
      // Special tokens index the decoder's embedding (20 rows here): one outside it is refused at load.
      {"start_of_transcript_at_the_int_limit",
       set_u32("stt.canary.special.startoftranscript_id", 0x7FFFFFFFu),
       {},
       k4,
       "canary: stt.canary.special.startoftranscript_id = 2147483647 out of range [0, 16777216]"},
      // A UINT32 beyond the int range reads as a negative id, absent; every prompt needs this one.
      {"start_of_transcript_beyond_the_int_range",
       set_u32("stt.canary.special.startoftranscript_id", 0x80000000u),
       {},
       k4,
       "canary: stt.canary.special.startoftranscript_id = -2147483648 out of range [0, 19]"},
      {"pnc_outside_the_vocabulary",
       set_u32("stt.canary.special.pnc_id", 20),
       {},
       k4,
       "canary: stt.canary.special.pnc_id = 20 out of range [0, 19]"},
      {"transcribe_outside_the_vocabulary",
       set_u32("stt.canary.special.transcribe_id", 4096),
       {},
       k4,
       "canary: stt.canary.special.transcribe_id = 4096 out of range [0, 19]"},
      {"fft_of_two_billion_points",
       set_u32("stt.frontend.n_fft", 0x7FFFFFFFu),
       {},
       k4,
       "canary: stt.frontend.n_fft = 2147483647 out of range [1, 65536]"},
  };
}

TEST(CanaryModel, RefusesMalformedFiles) {
  // The vector returned by the call lives as long as the loop, so the references to its cases stay
  // valid.
  for (const MalformedCase& c : malformed_cases()) {
    SCOPED_TRACE(c.name);
    // Must be set up before the load, or the messages written during it would be missed.
    speech_test::LogCapture log;
    Loaded l;
    load(l, TinyCanary{}, c.keys, c.tensors);
    EXPECT_EQ(l.status, c.status);
    // A refused load must leave the caller's pointer null, so there is no half-built model for
    // anyone to use or free.
    EXPECT_EQ(l.model, nullptr);
    if (c.message[0] != '\0') {
      // The text must have been logged at error level; the same words at a lower level do not
      // count. The message is streamed so that a failure shows which text was missing.
      EXPECT_TRUE(log.contains(c.message, TRANSCRIBE_LOG_ERROR)) << c.message;
    }
  }
}

}  // namespace
