// Tensor dumps of the diarizer: the whole-recording debug pass beside the streaming pass,
// and the record of every speaker-cache shrink. Dumping is switched on once per process,
// so every test here runs with it on.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "speech/core/debug_dump.h"
#include "speech/core/diarizer/sortformer_stream.h"
#include "speech/include/transcribe.h"
#include "speech/models/sortformer/model.h"
#include "tests/speech/kit/dump_files.h"
#include "tests/speech/kit/gguf_fixture.h"
#include "tests/speech/kit/loaded_model.h"
#include "tests/speech/models/sortformer/sortformer_fixture.h"
#include "tests/speech/models/sortformer/stream_cache.h"

namespace {

using sortformer_test::cache_of;

using sortformer_test::TinySortformer;
using speech_test::TempDir;
using transcribe::sortformer::SortformerStreamSettings;
using transcribe::sortformer::SortformerStreamState;

using speech_test::Dumped;

// Fixture with one dump directory for the whole suite and a fresh model, session and model
// directory for each test. Dump files of one test are still there for the next, so tests that
// count or look for files must allow for that.
class SortformerDumpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dumps_ = new TempDir();
    // The directory is set before debug_dump_init, whose answer holds for the rest of the process;
    // on_ keeps it for SetUp.
    setenv("TRANSCRIBE_DUMP_DIR", dumps_->path().c_str(), 1);
    on_ = transcribe::debug_dump_init();
  }
  static void TearDownTestSuite() {
    unsetenv("TRANSCRIBE_DUMP_DIR");
    delete dumps_;
  }
  void SetUp() override {
    if (!on_) GTEST_SKIP() << "tensor dumping was switched off earlier in this process";
  }
  void TearDown() override {
    // The switches are process-wide environment variables; one left set would change the tests
    // that follow. The dump directory is left alone until the suite ends.
    for (const char* name :
         {"TRANSCRIBE_SORTFORMER_OFFLINE_DUMP", "TRANSCRIBE_SORTFORMER_COMPRESS_DUMP",
          "TRANSCRIBE_SORTFORMER_STREAM_CHUNK_LEN", "TRANSCRIBE_SORTFORMER_STREAM_FIFO_LEN",
          "TRANSCRIBE_SORTFORMER_STREAM_LC", "TRANSCRIBE_SORTFORMER_STREAM_RC", "TRANSCRIBE_NO_FLASH"})
      unsetenv(name);
    // The session goes before the model it runs on. Both are still null after a test that loads
    // nothing.
    transcribe_session_free(session_);
    transcribe_model_free(model_);
  }
  void load(const TinySortformer& m) {
    const std::string path = model_dir_.file("diar.gguf");
    ASSERT_TRUE(sortformer_test::write_gguf(m, path));
    ASSERT_EQ(speech_test::load_with_session(
                  path, [](transcribe_session_params& p) { p.n_threads = 1; }, &model_, &session_),
              TRANSCRIBE_OK);
  }
  transcribe_status run(const std::vector<float>& audio, const void* ext = nullptr) {
    transcribe_run_params params;
    transcribe_run_params_init(&params);
    params.ext = ext;
    return transcribe_run(session_, audio.data(), static_cast<int32_t>(audio.size()), &params);
  }
  // The files of the speaker-cache shrinks recorded so far, removed once counted.
  static size_t take_shrink_records() {
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dumps_->path())) {
      if (entry.path().filename().string().find("compress.") == std::string::npos) continue;
      ++n;
      std::filesystem::remove(entry.path());
    }
    return n;
  }
  // Flattened to start, end and speaker for each segment, so two runs can be compared as plain
  // vectors.
  std::vector<int64_t> speaker_segments() const {
    std::vector<int64_t> out;
    for (int32_t i = 0; i < transcribe_n_speaker_segments(session_); ++i) {
      transcribe_speaker_segment s;
      transcribe_speaker_segment_init(&s);
      EXPECT_EQ(transcribe_get_speaker_segment(session_, i, &s), TRANSCRIBE_OK);
      out.insert(out.end(), {s.t0_ms, s.t1_ms, s.speaker});
    }
    return out;
  }
  static bool exists(const std::string& name) { return std::ifstream(dumps_->file(name + ".f32")).good(); }
  static Dumped read(const std::string& name) { return speech_test::read_dump(*dumps_, name); }

  static TempDir* dumps_;
  static bool on_;
  TempDir model_dir_;
  transcribe_model* model_ = nullptr;
  transcribe_session* session_ = nullptr;
};
TempDir* SortformerDumpTest::dumps_ = nullptr;
bool SortformerDumpTest::on_ = false;

TEST_F(SortformerDumpTest, OfflinePassIsTheNetworkOverTheWholeRecordingAndChangesNothing) {
  setenv("TRANSCRIBE_NO_FLASH", "1", 1);
  // One chunk over the whole recording: the streaming pass computes what the offline pass does.
  setenv("TRANSCRIBE_SORTFORMER_STREAM_CHUNK_LEN", "1000", 1);
  setenv("TRANSCRIBE_SORTFORMER_STREAM_FIFO_LEN", "1000", 1);
  setenv("TRANSCRIBE_SORTFORMER_STREAM_LC", "0", 1);
  setenv("TRANSCRIBE_SORTFORMER_STREAM_RC", "0", 1);
  const TinySortformer tiny;
  load(tiny);
  const std::vector<float> audio = sortformer_test::tones({{300.0, 0.5}, {0.0, 0.3}, {2000.0, 0.6}});
  ASSERT_EQ(run(audio), TRANSCRIBE_OK);
  // The debug pass needs its own switch, even with dumping on. The dump directory is shared, so
  // this also relies on no earlier test having written the file.
  EXPECT_FALSE(exists("diar.preds_offline"));
  const Dumped plain = read("diar.probs");
  const std::vector<int64_t> plain_segments = speaker_segments();

  setenv("TRANSCRIBE_SORTFORMER_OFFLINE_DUMP", "", 1);  // set is enough, whatever the value
  ASSERT_EQ(run(audio), TRANSCRIBE_OK);
  // Exact equality: the extra pass must leave the streaming result untouched to the last bit.
  EXPECT_EQ(read("diar.probs").values, plain.values);
  EXPECT_EQ(speaker_segments(), plain_segments);

  const auto& diar = reinterpret_cast<const transcribe::sortformer::SortformerModel*>(model_)->diarizer;
  const auto& features = static_cast<const transcribe::sortformer::SortformerSession*>(session_)->mel;
  // The session keeps the features as one flat list, so the frame count is its size over num_mels.
  const int64_t frames = static_cast<int64_t>(features.size()) / diar.hparams.num_mels;
  // T counts output frames and is taken from the streaming dump; the mel input has its own,
  // separate frame count.
  const int64_t T = plain.shape.at(0), S = diar.hparams.max_speakers;
  const int64_t D = diar.hparams.enc_d_model, E = diar.hparams.tf_d_model;
  const struct {
    const char* name;
    std::vector<int64_t> shape;
  } expected[] = {{"enc.mel.in", {diar.hparams.num_mels, frames}},
                  {"enc.fastconformer.out", {T, D}},
                  {"enc.encoder_proj.out", {T, E}},
                  {"enc.transformer.out", {T, E}},
                  {"diar.preds_offline", {T, S}}};
  for (const auto& e : expected) {
    SCOPED_TRACE(e.name);
    const Dumped d = read(e.name);
    EXPECT_EQ(d.shape, e.shape);
    int64_t n = 1;
    for (int64_t dim : d.shape) n *= dim;
    EXPECT_EQ(static_cast<int64_t>(d.values.size()), n);
  }
  EXPECT_EQ(read("enc.mel.in").values, features);
  const Dumped offline = read("diar.preds_offline");
  ASSERT_EQ(offline.values.size(), plain.values.size());
  // A tolerance here, unlike above: two separate passes are compared, not one pass with its own
  // repeat.
  for (size_t i = 0; i < offline.values.size(); ++i)
    EXPECT_NEAR(offline.values[i], plain.values[i], 1e-4) << i;
}

TEST_F(SortformerDumpTest, EveryShrinkIsRecordedWithItsNumberWhenAsked) {
  SortformerStreamSettings cfg;
  // Four slots for two speakers leave two each; one of them goes to silence, so one real frame per
  // speaker survives.
  cfg.spkcache_len = 4;
  cfg.silence_frames_per_speaker = 1;
  // Six frames of two speakers, one pair per frame. The first column peaks at 0.95 in frame 2, the
  // second at 0.99 in frame 5, which is what the expected indices below rest on.
  const std::vector<float> probs = {0.9f, 0.1f, 0.2f, 0.8f, 0.95f, 0.1f, 0.1f, 0.1f, 0.6f, 0.7f, 0.1f, 0.99f};
  SortformerStreamState st;
  cache_of(st, probs, 2);
  transcribe::sortformer::sortformer_shrink_speaker_cache(st, cfg, 2, 1);
  EXPECT_FALSE(exists("compress.000.input_preds"));  // the switch is off

  setenv("TRANSCRIBE_SORTFORMER_COMPRESS_DUMP", "1", 1);
  cache_of(st, probs, 2);
  // The count becomes the three-digit number in the file names, here 001, and stands one higher
  // after the shrink.
  st.shrink_count = 1;
  transcribe::sortformer::sortformer_shrink_speaker_cache(st, cfg, 2, 1);
  // Speaker 1's best frame (2), its silence slot, speaker 2's best frame (5), its silence slot.
  const Dumped input = read("compress.001.input_preds");
  EXPECT_EQ(input.shape, (std::vector<int64_t>{6, 2}));
  EXPECT_EQ(input.values, probs);
  // Dumps hold floats, so the indices are read as such. The 0 in slots 1 and 3 is a filler, not
  // frame 0: is_disabled marks these slots with 1.
  EXPECT_EQ(read("compress.001.frame_idx").values, (std::vector<float>{2, 0, 5, 0}));
  const Dumped disabled = read("compress.001.is_disabled");
  EXPECT_EQ(disabled.shape, (std::vector<int64_t>{4}));
  EXPECT_EQ(disabled.values, (std::vector<float>{0, 1, 0, 1}));
  const Dumped kept = read("compress.001.spkcache_preds");
  EXPECT_EQ(kept.shape, (std::vector<int64_t>{4, 2}));
  // Has to come before the next shrink, which works on the same state.
  EXPECT_EQ(kept.values, st.cache_probs);
  EXPECT_EQ(st.shrink_count, 2);

  // The next shrink of the same cache is the next number.
  transcribe::sortformer::sortformer_shrink_speaker_cache(st, cfg, 2, 1);
  EXPECT_TRUE(exists("compress.002.spkcache_preds"));
}

// The run streams with the sizes of the preset it is given: the model's own small speaker cache
// overflows within seconds and is shrunk, the high-latency preset's holds the whole recording.
TEST_F(SortformerDumpTest, TheRunStreamsWithThePresetsSizes) {
  TinySortformer m;
  m.designed = true;
  m.chunk_len = 4;
  m.fifo_len = 3;
  // A cache of 8 frames is small enough for the 3.2 s of audio below to overflow it.
  m.spkcache_len = 8;
  m.update_period = 2;
  load(m);
  setenv("TRANSCRIBE_SORTFORMER_COMPRESS_DUMP", "1", 1);
  const std::vector<float> audio = sortformer_test::tones(
      {{0.0, 0.4}, {sortformer_test::kToneOne, 1.2}, {0.0, 0.4}, {sortformer_test::kToneTwo, 1.2}});
  transcribe_sortformer_stream_ext ext;
  transcribe_sortformer_stream_ext_init(&ext);
  // Earlier tests may have left shrink records in the shared directory; they are cleared so that
  // the count below belongs to this run.
  take_shrink_records();
  // Preset 0 keeps the sizes from the model file, so the cache has to be shrunk at least once.
  ext.preset = 0;
  ASSERT_EQ(run(audio, &ext), TRANSCRIBE_OK);
  EXPECT_GT(take_shrink_records(), 0u);
  ext.preset = 2;  // "high_latency": a cache of 188 frames
  ASSERT_EQ(run(audio, &ext), TRANSCRIBE_OK);
  // The earlier call removed what it counted, so zero here means that the second run shrank
  // nothing.
  EXPECT_EQ(take_shrink_records(), 0u);
}

}  // namespace
