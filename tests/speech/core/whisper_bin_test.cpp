// The older whisper file format: every parser refusal from a mutated fixture, and the
// weights of a valid file streamed into backend tensors.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "speech/core/whisper_bin.h"
#include "tests/speech/kit/gguf_fixture.h"
#include "tests/speech/kit/log_capture.h"
#include "tests/speech/kit/whisper_bin_fixture.h"

namespace {

using speech_test::WhisperBinFixture;
using namespace transcribe;

// Both helpers write to the same path_, so each parse replaces the previous file. A test that
// needs the file's bytes later has to read them before parsing another one.
class WhisperBinTest : public ::testing::Test {
 protected:
  transcribe_status parse(const WhisperBinFixture& f, WhisperBinFile* out) {
    // EXPECT instead of ASSERT, because ASSERT_* cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(f.write(path_));
    return read_whisper_bin(path_.c_str(), out);
  }
  transcribe_status parse_bytes(const std::vector<unsigned char>& bytes, WhisperBinFile* out) {
    EXPECT_TRUE(speech_test::write_file_bytes(path_, bytes));
    return read_whisper_bin(path_.c_str(), out);
  }
  speech_test::TempDir dir_;
  std::string path_ = dir_.file("model.bin");
  speech_test::LogCapture log_;
};

TEST_F(WhisperBinTest, AValidFileParses) {
  WhisperBinFile file;
  WhisperBinFixture f = WhisperBinFixture::valid();
  ASSERT_EQ(parse(f, &file), TRANSCRIBE_OK);
  EXPECT_EQ(file.hparams.n_vocab, 51864);
  EXPECT_FALSE(file.multilingual);
  EXPECT_EQ(file.n_languages, 99);
  EXPECT_EQ(file.filterbank.size(), 80u * 201u);
  EXPECT_EQ(file.vocab.size(), 5u);
  EXPECT_EQ(file.vocab[3], "hello");
  // A token of length zero is valid and keeps its place, so the ids of later tokens do not shift.
  EXPECT_EQ(file.vocab[4], "");
  ASSERT_EQ(file.tensors.size(), 2u);
  EXPECT_EQ(file.tensors[0].name, "encoder.conv1.weight");
  EXPECT_EQ(file.tensors[0].n_dims, 3);
  EXPECT_EQ(file.tensors[0].ne[2], 8);
  // Dimensions that the file does not store are filled with 1.
  EXPECT_EQ(file.tensors[0].ne[3], 1);
  // 3 * 80 * 8 elements of 4 bytes make 7680 bytes. The streaming test meets this number again in
  // an error message.
  EXPECT_EQ(file.tensors[0].nbytes, 3u * 80u * 8u * 4u);
  EXPECT_EQ(file.tensors[1].nbytes, 8u * 16u * 2u);
  // Between the two payloads lies the second tensor's header: five 4-byte integers (dimension
  // count, name length, type and two dimensions) and the 30 characters of its name. No padding
  // follows, so a payload may start at any byte.
  EXPECT_EQ(file.tensors[1].offset, file.tensors[0].offset + file.tensors[0].nbytes + 4 * 5 + 30);
}

TEST_F(WhisperBinTest, VocabularySizesGiveLanguageCounts) {
  // From 51864 to 51865 the extra id marks the file as multilingual and the language count stays
  // at 99. From 51865 to 51866 it adds a language.
  for (const auto& [n_vocab, multilingual, languages] :
       {std::tuple{51864, false, 99}, std::tuple{51865, true, 99}, std::tuple{51866, true, 100}}) {
    WhisperBinFixture f = WhisperBinFixture::valid();
    f.n_vocab() = n_vocab;
    WhisperBinFile file;
    ASSERT_EQ(parse(f, &file), TRANSCRIBE_OK) << n_vocab;
    EXPECT_EQ(file.multilingual, multilingual);
    EXPECT_EQ(file.n_languages, languages);
  }
}

// One way to break a valid fixture, with the status and log text it must cause. The text is
// matched as a fragment, so part of a long message is enough.
struct ErrorCase {
  const char* name;
  std::function<void(WhisperBinFixture&)> mutate;
  transcribe_status expected;
  const char* message;
};

TEST_F(WhisperBinTest, EveryParserErrorFires) {
  // Each entry changes a single aspect of a valid file, so the refusal can be traced to it. The
  // hparams indices follow the order of the file header: 1 is the audio context, 3 the audio
  // heads, 4 the audio layers, 7 the text heads and 10 the weight type. Several limits are tested
  // one step beyond the last accepted value: a vocabulary count of 51864 + 65 = 51929 fails here,
  // while 51864 + 64 passes in the test of accepted limits.
  const ErrorCase cases[] = {
      {"bad magic", [](WhisperBinFixture& f) { f.magic = 0x46554747; }, TRANSCRIBE_ERR_GGUF_LOAD,
       "whisper-bin: bad magic 0x46554747 (expected 0x67676d6c)"},
      {"vocab 51863", [](WhisperBinFixture& f) { f.n_vocab() = 51863; }, TRANSCRIBE_ERR_UNSUPPORTED_ARCH,
       "whisper-bin: hparams do not match a known Whisper geometry (n_audio_layer=1 n_text_layer=1 n_mels=80 "
       "n_vocab=51863) — refusing to load as Whisper"},
      {"vocab 51867", [](WhisperBinFixture& f) { f.n_vocab() = 51867; }, TRANSCRIBE_ERR_UNSUPPORTED_ARCH,
       "hparams do not match a known Whisper geometry"},
      {"heads do not divide width", [](WhisperBinFixture& f) { f.hparams[3] = 3; },
       TRANSCRIBE_ERR_UNSUPPORTED_ARCH, "known Whisper geometry"},
      {"zero heads", [](WhisperBinFixture& f) { f.hparams[7] = 0; }, TRANSCRIBE_ERR_UNSUPPORTED_ARCH,
       "known Whisper geometry"},
      {"65 layers", [](WhisperBinFixture& f) { f.hparams[4] = 65; }, TRANSCRIBE_ERR_UNSUPPORTED_ARCH,
       "known Whisper geometry"},
      {"audio ctx 4097", [](WhisperBinFixture& f) { f.hparams[1] = 4097; }, TRANSCRIBE_ERR_UNSUPPORTED_ARCH,
       "known Whisper geometry"},
      {"weight type 1031", [](WhisperBinFixture& f) { f.hparams[10] = 1031; },
       TRANSCRIBE_ERR_UNSUPPORTED_ARCH, "known Whisper geometry"},
      {"negative weight type", [](WhisperBinFixture& f) { f.hparams[10] = -1; },
       TRANSCRIBE_ERR_UNSUPPORTED_ARCH, "known Whisper geometry"},
      {"mels 64", [](WhisperBinFixture& f) { f.n_mels() = 64; }, TRANSCRIBE_ERR_UNSUPPORTED_ARCH,
       "known Whisper geometry"},
      {"filter mels disagree", [](WhisperBinFixture& f) { f.n_mel = 128; }, TRANSCRIBE_ERR_GGUF_LOAD,
       "whisper-bin: mel filter n_mel=128 disagrees with hparams n_mels=80"},
      {"fft 200", [](WhisperBinFixture& f) { f.n_fft = 200; }, TRANSCRIBE_ERR_GGUF_LOAD,
       "whisper-bin: mel filter n_fft=200 is not 201 (whisper canonical n_fft=400 → n_fft/2+1=201); refusing "
       "to load"},
      {"fft 0", [](WhisperBinFixture& f) { f.n_fft = 0; }, TRANSCRIBE_ERR_GGUF_LOAD,
       "whisper-bin: invalid mel filter dims n_mel=80 n_fft=0"},
      {"vocab count 0", [](WhisperBinFixture& f) { f.vocab_count_override = 0; }, TRANSCRIBE_ERR_GGUF_LOAD,
       "whisper-bin: implausible vocab count 0 (hparams n_vocab=51864)"},
      {"vocab count n_vocab + 65", [](WhisperBinFixture& f) { f.vocab_count_override = 51864 + 65; },
       TRANSCRIBE_ERR_GGUF_LOAD, "whisper-bin: implausible vocab count 51929 (hparams n_vocab=51864)"},
      {"token of 1025 bytes", [](WhisperBinFixture& f) { f.vocab[1] = std::string(1025, 'a'); },
       TRANSCRIBE_ERR_GGUF_LOAD, "whisper-bin: vocab token 1 claims absurd length 1025"},
      {"no tensors", [](WhisperBinFixture& f) { f.tensors.clear(); }, TRANSCRIBE_ERR_GGUF_LOAD,
       "whisper-bin: file declares no tensors"},
      {"n_dims 5", [](WhisperBinFixture& f) { f.tensors[0].n_dims_override = 5; }, TRANSCRIBE_ERR_GGUF_LOAD,
       "whisper-bin: tensor n_dims=5 out of range"},
      {"n_dims 0", [](WhisperBinFixture& f) { f.tensors[1].n_dims_override = 0; }, TRANSCRIBE_ERR_GGUF_LOAD,
       "whisper-bin: tensor n_dims=0 out of range"},
      {"name_len 257", [](WhisperBinFixture& f) { f.tensors[0].name_len_override = 257; },
       TRANSCRIBE_ERR_GGUF_LOAD, "whisper-bin: tensor name_len=257 out of range"},
      {"q8_1 type", [](WhisperBinFixture& f) { f.tensors[0].type = 9; }, TRANSCRIBE_ERR_GGUF_LOAD,
       "whisper-bin: unknown ttype 9"},
      {"type beyond the table", [](WhisperBinFixture& f) { f.tensors[0].type = 1000; },
       TRANSCRIBE_ERR_GGUF_LOAD, "whisper-bin: unknown ttype 1000"},
      {"negative dim", [](WhisperBinFixture& f) { f.tensors[0].ne[1] = -80; }, TRANSCRIBE_ERR_GGUF_LOAD,
       "whisper-bin: tensor dim ne[1]=-80 non-positive"},
      {"q4_0 not whole blocks",
       [](WhisperBinFixture& f) {
         // Type 2 is Q4_0, which stores 32 elements per block. A row of 30 is not a whole block,
         // and the parser reports this as a size of 0.
         f.tensors[1].type = 2;
         f.tensors[1].ne = {30, 2};
       },
       TRANSCRIBE_ERR_GGUF_LOAD,
       "whisper-bin: tensor \"decoder.token_embedding.weight\" has 0 nbytes (type=q4_0, ne=[30,2,1,1] not a "
       "multiple "
       "of block size)"},
      {"element count overflows",
       [](WhisperBinFixture& f) {
         // The product of four such dimensions is near 2^124 and does not fit 64 bits. It has to
         // end as size 0 rather than wrap round to a small, plausible number.
         f.tensors[1].ne = {2147483647, 2147483647, 2147483647, 2147483647};
         f.tensors[1].payload_given = true;
       },
       TRANSCRIBE_ERR_GGUF_LOAD, "has 0 nbytes"},
      {"payload past end",
       [](WhisperBinFixture& f) {
         // 2^20 * 2^10 elements at 2 bytes each claim 2 GiB. The size itself is valid, so only the
         // comparison with the file's length can refuse it.
         f.tensors[1].ne = {1 << 20, 1 << 10};
         f.tensors[1].payload_given = true;
       },
       TRANSCRIBE_ERR_GGUF_LOAD, "payload runs past end of file"},
  };
  for (const ErrorCase& c : cases) {
    // Many cases share the geometry message. Without clearing, an earlier case could satisfy the
    // check of a later one.
    log_.clear();
    WhisperBinFixture f = WhisperBinFixture::valid();
    c.mutate(f);
    WhisperBinFile file;
    EXPECT_EQ(parse(f, &file), c.expected) << c.name;
    EXPECT_TRUE(log_.contains(c.message, TRANSCRIBE_LOG_ERROR)) << c.name << " -> " << c.message;
  }
}

TEST_F(WhisperBinTest, LimitsThatAreStillAccepted) {
  WhisperBinFixture f = WhisperBinFixture::valid();
  // 51864 + 64 = 51928 is the highest count accepted for this n_vocab, and 1024 bytes is the
  // longest token.
  f.vocab_count_override = 51864 + 64;
  f.vocab.assign(51864 + 64, "t");
  f.vocab[7] = std::string(1024, 'x');
  WhisperBinFile file;
  EXPECT_EQ(parse(f, &file), TRANSCRIBE_OK);
  EXPECT_EQ(file.vocab[7].size(), 1024u);

  WhisperBinFixture m = WhisperBinFixture::valid();
  // The mel count is stored twice, in the hparams and in the filter header. Both must change
  // together, or the parser refuses the file because they disagree.
  m.n_mels() = 128;
  m.n_mel = 128;
  m.hparams[10] = 1001;  // a quantised file's weight type keeps its remainder
  // Parses into the same object as before. The size checked next shows that the 80-row filterbank
  // was replaced, not extended.
  EXPECT_EQ(parse(m, &file), TRANSCRIBE_OK);
  EXPECT_EQ(file.filterbank.size(), 128u * 201u);
}

TEST_F(WhisperBinTest, TruncationsAtEveryStage) {
  const std::vector<unsigned char> whole = WhisperBinFixture::valid().bytes();
  // The magic takes 4 bytes and the eleven hparams 44, so the header ends at byte 48.
  const size_t header = 4 + 11 * 4;
  // Two 4-byte dimensions and 80 * 201 = 16080 floats follow: 48 + 8 + 64320 = 64376, where the
  // vocabulary count starts.
  const size_t filters = header + 8 + 80 * 201 * 4;
  struct Cut {
    size_t length;
    const char* message;
  };
  // Each length stops inside one field, so the message must name that field. The last cut keeps
  // the count and the first token's length but none of its body.
  const Cut cuts[] = {
      {2, "whisper-bin: short read on magic"},
      {header - 1, "whisper-bin: short read on hparams"},
      {header + 6, "whisper-bin: short read on mel filter dims"},
      {filters - 3, "whisper-bin: short read on mel filterbank (16080 floats)"},
      {filters + 2, "whisper-bin: short read on vocab count"},
      {filters + 4 + 2, "whisper-bin: short read on vocab token 0 length"},
      {filters + 4 + 4, "whisper-bin: short read on vocab token 0 body"},
  };
  for (const Cut& cut : cuts) {
    // Gives each cut an empty log, so its message must come from this parse.
    log_.clear();
    WhisperBinFile file;
    EXPECT_EQ(parse_bytes({whole.begin(), whole.begin() + static_cast<long>(cut.length)}, &file),
              TRANSCRIBE_ERR_GGUF_LOAD)
        << cut.message;
    EXPECT_TRUE(log_.contains(cut.message)) << cut.message;
  }
}

TEST_F(WhisperBinTest, TheLastPayloadMustBeComplete) {
  const std::vector<unsigned char> whole = WhisperBinFixture::valid().bytes();
  WhisperBinFile file;
  // The uncut file must pass first; otherwise the failure one byte shorter would prove nothing.
  EXPECT_EQ(parse_bytes(whole, &file), TRANSCRIBE_OK);
  EXPECT_EQ(parse_bytes({whole.begin(), whole.end() - 1}, &file), TRANSCRIBE_ERR_GGUF_LOAD);
  EXPECT_TRUE(
      log_.contains("whisper-bin: tensor \"decoder.token_embedding.weight\" payload runs past end of file"));

  // A tensor header cut after a few bytes.
  std::vector<unsigned char> cut = whole;
  // The tensor list has no count, so a file that ends right after a payload is complete. Two
  // further bytes start a header that cannot be finished, and that must be an error and not a
  // quiet end.
  cut.insert(cut.end(), {1, 0});
  EXPECT_EQ(parse_bytes(cut, &file), TRANSCRIBE_ERR_GGUF_LOAD);
  EXPECT_TRUE(log_.contains("whisper-bin: truncated tensor header (after 2 tensors)"));
}

TEST_F(WhisperBinTest, MissingAndNullPaths) {
  WhisperBinFile file;
  // A null path is an argument error and an absent file has its own status. Neither is reported as
  // a load failure like the damaged files above.
  EXPECT_EQ(read_whisper_bin(nullptr, &file), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(read_whisper_bin(dir_.file("absent.bin").c_str(), &file), TRANSCRIBE_ERR_FILE_NOT_FOUND);
}

TEST_F(WhisperBinTest, HparamsPlausibility) {
  WhisperBinHparams hp{51865, 1500, 384, 6, 4, 448, 384, 6, 4, 80, 1};
  EXPECT_TRUE(whisper_hparams_plausible(hp));
  // 385 divided by 6 heads leaves a remainder of 1, and the width no longer equals the audio width
  // of 384.
  hp.text_width = 385;
  EXPECT_FALSE(whisper_hparams_plausible(hp));
}

// Weights stream from the parsed directory into CPU tensors.
TEST_F(WhisperBinTest, AValidFileStreamsItsWeights) {
  WhisperBinFixture f = WhisperBinFixture::valid();
  ASSERT_TRUE(f.write(path_));
  WhisperBinFile file;
  ASSERT_EQ(read_whisper_bin(path_.c_str(), &file), TRANSCRIBE_OK);

  ggml_init_params params{ggml_tensor_overhead() * 4, nullptr, true};
  ggml_context* ctx = ggml_init(params);
  ggml_tensor* conv = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 3, 80, 8);
  ggml_set_name(conv, "encoder.conv1.weight");
  ggml_tensor* emb = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 8, 16);
  ggml_set_name(emb, "decoder.token_embedding.weight");
  // Left without a name, which is why the messages below quote an empty one. Its 4 floats take 16
  // bytes, so slots of size 16 pass the size check and get as far as the seek or read.
  ggml_tensor* loose = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
  ggml_backend_t cpu = ggml_backend_cpu_init();
  ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, cpu);
  ASSERT_NE(buffer, nullptr);

  // A slot ties a destination tensor to a byte range of the file. The offsets come straight from
  // the parsed directory and count from the start of the file.
  std::vector<WhisperBinStreamSlot> slots = {{conv, file.tensors[0].offset, file.tensors[0].nbytes},
                                             {emb, file.tensors[1].offset, file.tensors[1].nbytes}};
  ASSERT_EQ(load_whisper_bin_tensor_data(&file, slots, "whisper"), TRANSCRIBE_OK);
  const std::vector<unsigned char> bytes = speech_test::read_file_bytes(path_);
  std::vector<unsigned char> loaded(ggml_nbytes(conv));
  ggml_backend_tensor_get(conv, loaded.data(), 0, loaded.size());
  EXPECT_EQ(std::memcmp(loaded.data(), bytes.data() + file.tensors[0].offset, loaded.size()), 0);
  // An empty slot list is a success, not an error.
  EXPECT_EQ(load_whisper_bin_tensor_data(&file, {}, "whisper"), TRANSCRIBE_OK);

  struct Case {
    std::vector<WhisperBinStreamSlot> slots;
    const char* message;
  };
  // The slot 8 bytes before the end asks for 16 bytes and gets half of them. The offset ~0ull is
  // too large to seek to.
  const Case cases[] = {
      {{{nullptr, 0, 0}}, "whisper: stream slot has null dst tensor"},
      {{{conv, file.tensors[0].offset, 12}},
       "whisper: tensor \"encoder.conv1.weight\" byte-size mismatch (.bin says 12, ggml expects 7680)"},
      {{{loose, bytes.size() - 8, 16}}, "whisper: short read for tensor \"\""},
      {{{loose, ~0ull, 16}}, "whisper: seek failed for tensor \"\""},
  };
  for (const Case& c : cases) {
    log_.clear();
    EXPECT_EQ(load_whisper_bin_tensor_data(&file, c.slots, "whisper"), TRANSCRIBE_ERR_GGUF_LOAD) << c.message;
    EXPECT_TRUE(log_.contains(c.message)) << c.message;
  }
  // This context never gets a backend buffer. The slot's size is right, so the absent buffer is
  // the only reason for the refusal.
  ggml_init_params unallocated{ggml_tensor_overhead(), nullptr, true};
  ggml_context* bare = ggml_init(unallocated);
  ggml_tensor* nowhere = ggml_new_tensor_1d(bare, GGML_TYPE_F32, 4);
  EXPECT_EQ(load_whisper_bin_tensor_data(&file, {{nowhere, 0, 16}}, "whisper"), TRANSCRIBE_ERR_GGUF_LOAD);
  EXPECT_TRUE(log_.contains("has no backend buffer to load into"));

  // Copies the directory and changes just the path, to show that the loader opens the file again
  // by that path instead of holding it open since parsing.
  WhisperBinFile gone = file;
  gone.path = dir_.file("gone.bin");
  EXPECT_EQ(load_whisper_bin_tensor_data(&gone, slots, "whisper"), TRANSCRIBE_ERR_GGUF_LOAD);
  EXPECT_TRUE(log_.contains("whisper: failed to reopen " + gone.path + " for tensor data"));

  ggml_free(bare);
  // The buffer is freed while its backend still exists, and the context holding the tensor headers
  // goes last.
  ggml_backend_buffer_free(buffer);
  ggml_backend_free(cpu);
  ggml_free(ctx);
}

}  // namespace
