// Writes the loader fuzzer's seed corpus: the generated fixtures of the test kit (GGUF
// models of the kit architecture, files of the older whisper format).

#include <cstdio>
#include <string>

#include "tests/speech/kit/gguf_fixture.h"
#include "tests/speech/kit/test_arch.h"
#include "tests/speech/kit/whisper_bin_fixture.h"

// Exits with 2 on wrong usage, 1 if a seed could not be written and 0 if all were.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus-dir>\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  int written = 0;
  // The file is already written when this runs, as the write is evaluated as the ok argument. A
  // failure is reported and counted, and the remaining seeds are still written.
  auto save = [&](const std::string& name, bool ok) {
    if (!ok) std::fprintf(stderr, "could not write %s\n", name.c_str());
    written += ok ? 1 : 0;
  };
  {
    speech_test::GgufFixture f;
    speech_test::fill_test_model(f);
    save("kit_minimal.gguf", f.write(dir + "/kit_minimal.gguf"));
  }
  {
    speech_test::GgufFixture f;
    speech_test::fill_test_model(f);
    f.set_str("stt.variant", "tiny")
        .set_bool("stt.capability.streaming", true)
        .set_bool("stt.capability.translate", true)
        .set_str_array("general.languages", {"en", "de"})
        .set_str_array("stt.translation.pairs", {"en>de"})
        .set_u32("stt.kit_test.timestamp_kind", 2)
        .set_i32_array("tokenizer.ggml.token_type", {1, 1, 3})
        .set_str_array("tokenizer.ggml.tokens", {"a", "b", "<eos>"})
        .add_f16_tensor("kit.half", {8, 4}, 2);
    save("kit_full.gguf", f.write(dir + "/kit_full.gguf"));
  }
  {
    speech_test::GgufFixture f;
    f.set_str("general.architecture", "unknown_arch").add_f32_tensor("w", {2});
    save("unknown_arch.gguf", f.write(dir + "/unknown_arch.gguf"));
  }
  save("whisper_valid.bin", speech_test::WhisperBinFixture::valid().write(dir + "/whisper_valid.bin"));
  {
    speech_test::WhisperBinFixture f = speech_test::WhisperBinFixture::valid();
    f.n_vocab() = 51866;
    // Has to equal n_mel on the next line, or the parser stops at the filter header and the fuzzer
    // gains little from this seed.
    f.n_mels() = 128;
    f.n_mel = 128;
    f.tensors[1].type = 8;  // Q8_0
    // Q8_0 needs rows of whole 32-element blocks; the fixture's own width of 8 would be refused.
    f.tensors[1].ne = {32, 2};
    save("whisper_q8.bin", f.write(dir + "/whisper_q8.bin"));
  }
  std::printf("wrote %d seed files to %s\n", written, dir.c_str());
  // 5 is the number of save calls above and must change with them.
  return written == 5 ? 0 : 1;
}
