/*
 * Runs the headless command in process through run_headless_cli, with a scripted engine in place
 * of a real model, and compares the exit status and both output streams with expected text. The
 * fixture registers the managers and writes a default recording; a test then changes wav_, script_
 * or the settings before it calls run(), because the command picks them up during that call. Other
 * tests call the formatting and WAV header functions directly, without an app. The memory test
 * measures readers in forked children, so that one read cannot affect the figure of the next.
 */
#include "src/lib/headless_cli.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "src/audio_toolkit/audio/wav_reader.h"
#include "src/lib/headless_progress.h"
#include "src/lib/wav_format.h"
#include "src/managers/model/hf_cache.h"
#include "tests/src/lib/headless/wav_test_files.h"
#include "tests/src/managers/transcription/transcription_test_env.h"

namespace parlen::testing {
namespace {

// Standard output and error of one command, captured in temporary files.
struct Captured {
  // Starts at a value that none of the tests expects; the statuses they compare with are 0 for
  // success, 1 for a load or run failure and 2 for bad input.
  int status = -1;
  std::string out;
  std::string err;
};

// Takes over the file: it is closed here and must not be used afterwards. The rewind is needed
// because writing left the position at the end, where a read would return nothing.
std::string read_all(std::FILE* file) {
  std::string text;
  std::rewind(file);
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
  // Closing a file made by tmpfile also deletes it, so no clean-up is left to the tests.
  std::fclose(file);
  return text;
}

class HeadlessTest : public TranscriptionTestEnv {
 protected:
  // The base SetUp has to come first, since root_ and the managers used below belong to the base
  // environment.
  void SetUp() override {
    TranscriptionTestEnv::SetUp();
    create();
    app_->manage(models_);
    app_->manage(manager_);
    wav_ = root_ / "speech.wav";
    // 32000 frames at 16000 Hz are 2 seconds, which is where "audio=2.00s" in the expected results
    // comes from.
    write_wav(wav_, 16000, 1, 16, 1, 32000);
  }

  // Each stream gets its own file, so a test can tell result from diagnostics; the order of writes
  // between the two streams is not kept.
  Captured run(CliArgs args) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    Captured c;
    c.status = run_headless_cli(*app_, args, {out, err});
    c.out = read_all(out);
    c.err = read_all(err);
    return c;
  }

  // Reads wav_ when called, so a test that wants another recording must set wav_ first. Passing
  // nullopt stands for a command line without a model option.
  CliArgs transcribe(std::optional<std::string> model = "tiny") {
    CliArgs args;
    args.transcribe_file = wav_;
    args.model = std::move(model);
    return args;
  }

  fs::path wav_;
};

TEST_F(HeadlessTest, TranscribesWithTheTwoResultLines) {
  const Captured c = run(transcribe());
  EXPECT_EQ(c.status, 0) << c.err;
  EXPECT_TRUE(c.err.empty()) << c.err;
  // The text stops at "load=" and the next check resumes at the "x" that ends the speed factor,
  // because the times between them differ from run to run.
  EXPECT_TRUE(c.out.starts_with("model=tiny device=settings backend=fake-cpu audio=2.00s load=")) << c.out;
  EXPECT_TRUE(c.out.ends_with("x\ntext: hello world\n")) << c.out;
}

TEST_F(HeadlessTest, JsonRecordHoldsEveryRunTime) {
  CliArgs args = transcribe();
  args.json = true;
  args.repeat = 3;
  const Captured c = run(args);
  ASSERT_EQ(c.status, 0) << c.err;
  ASSERT_TRUE(c.out.ends_with("}\n"));
  // The first newline is also the last character, so the record cannot be spread over several
  // lines.
  EXPECT_EQ(c.out.find('\n'), c.out.size() - 1);  // one line
  const auto record = nlohmann::json::parse(c.out);
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  // nlohmann::json keeps object keys sorted, so this list is alphabetical and the comparison fails
  // on a missing key as well as on an extra one.
  EXPECT_EQ(keys, (std::vector<std::string>{"audio_secs", "best_ms", "bound_backend", "load_ms", "model",
                                            "requested_device", "rtf", "text", "transcribe_ms"}));
  EXPECT_TRUE(c.out.starts_with("{\"audio_secs\":2.0,")) << c.out;
  EXPECT_EQ(record["model"], "tiny");
  EXPECT_EQ(record["requested_device"], "settings");
  EXPECT_EQ(record["bound_backend"], "fake-cpu");
  EXPECT_EQ(record["text"], "hello world");
  ASSERT_EQ(record["transcribe_ms"].size(), 3u);
  // Starting from the largest value lets the first run time replace it, whatever that time is.
  uint64_t best = UINT64_MAX;
  for (const auto& ms : record["transcribe_ms"]) best = std::min(best, ms.get<uint64_t>());
  EXPECT_EQ(record["best_ms"], best);
}

TEST_F(HeadlessTest, RepeatZeroOrAbsentRunsOnce) {
  // An absent count and an explicit 0 must both give one entry in transcribe_ms, not an empty
  // list.
  for (std::optional<uint64_t> repeat : {std::optional<uint64_t>(), std::optional<uint64_t>(0)}) {
    CliArgs args = transcribe();
    args.json = true;
    args.repeat = repeat;
    const Captured c = run(args);
    ASSERT_EQ(c.status, 0);
    EXPECT_EQ(nlohmann::json::parse(c.out)["transcribe_ms"].size(), 1u);
  }
}

TEST_F(HeadlessTest, ReloadsWhenTheModelWasUnloadedBetweenRuns) {
  int runs = 0;
  script_->run = [&](const std::vector<float>&, const EngineRunRequest&) -> Result<EngineRunOutput> {
    ++runs;
    return EngineRunOutput{};
  };
  // With this setting the model is gone after the first run, so the second has to load it again:
  // two runs and two builds. If the model stayed loaded, builds would be 1.
  set_settings([](AppSettings& s) { s.model_unload_timeout = ModelUnloadTimeout::Immediately; });
  CliArgs args = transcribe();
  args.repeat = 2;
  const Captured c = run(args);
  EXPECT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(script_->builds, 2);
}

struct InputCase {
  std::string name;
  uint32_t rate;
  uint16_t channels;
  uint16_t bits;
  // The WAV format tag: 1 is integer PCM and 3 is IEEE float, reported as "Int" and "Float" in the
  // messages.
  uint16_t format;
  std::string message;
};

TEST_F(HeadlessTest, WrongWavFormatIsAnInputError) {
  const std::vector<InputCase> cases = {
      {"cd.wav", 44100, 2, 16, 1,
       "error: expected 16 kHz mono 16-bit PCM WAV, got 44100 Hz / 2 ch / 16-bit Int\n"},
      {"float.wav", 16000, 1, 32, 3,
       "error: expected 16 kHz mono 16-bit PCM WAV, got 16000 Hz / 1 ch / 32-bit Float\n"},
      {"byte.wav", 16000, 1, 8, 1,
       "error: expected 16 kHz mono 16-bit PCM WAV, got 16000 Hz / 1 ch / 8-bit Int\n"},
  };
  for (const auto& input : cases) {
    wav_ = root_ / input.name;
    // 100 frames are enough, since the expected message depends on the header fields alone.
    write_wav(wav_, input.rate, input.channels, input.bits, input.format, 100);
    const Captured c = run(transcribe());
    EXPECT_EQ(c.status, 2) << input.name;
    EXPECT_EQ(c.err, input.message);
    EXPECT_TRUE(c.out.empty());
  }
}

TEST_F(HeadlessTest, UnreadableFilesAreInputErrors) {
  wav_ = root_ / "missing.wav";
  Captured c = run(transcribe());
  EXPECT_EQ(c.status, 2);
  EXPECT_TRUE(c.err.starts_with("error: cannot open " + wav_.string() + ": ")) << c.err;

  wav_ = root_ / "text.wav";
  // An existing file without a RIFF header gets the same "cannot open" wording as a missing one.
  // The reason after the path is left unchecked in both cases.
  write_file(wav_, "hello, not a wave file");
  c = run(transcribe());
  EXPECT_EQ(c.status, 2);
  EXPECT_TRUE(c.err.starts_with("error: cannot open " + wav_.string() + ": ")) << c.err;
}

// A 16 kHz mono 16-bit header whose fmt and data chunks claim the given sizes, followed by
// `body` bytes only.
std::string wav_claiming(uint32_t fmt_size, uint32_t data_size, size_t body) {
  // For example, wav_claiming(16, 64000, 100) declares 2 seconds of samples but holds 100 bytes.
  std::string out = "RIFF";
  put_le(out, 0xFFFFFFFF, 4);
  out += "WAVEfmt ";
  put_le(out, fmt_size, 4);
  put_format_fields(out, 1, 1, 16000, 16);
  // With any other fmt size no data chunk is written: whatever follows the format fields still
  // counts as part of the oversized fmt chunk, so data_size is ignored.
  if (fmt_size == 16) {
    out += "data";
    put_le(out, data_size, 4);
  }
  out.append(body, '\0');
  return out;
}

struct HostileInputCase {
  std::string name;
  // Creates the input at the given path; a function rather than a string of bytes, because a FIFO
  // has no contents to write.
  std::function<void(const fs::path&)> make;
  std::string message_start;  // followed by the path, ": " and the reason
  std::string reason_part;    // a part of the reason
};

// Inputs built to hang or exhaust the reader: each ends at once with status 2 and the
// headless mode's wording, having read no more than the file holds.
TEST_F(HeadlessTest, HostileInputFilesAreRefused) {
  const std::vector<HostileInputCase> cases = {
      {"fifo.wav", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "error: cannot open ",
       "not a regular file"},
      {"data-claims-4gb.wav", [](const fs::path& p) { write_file(p, wav_claiming(16, 0xFFFFFFF0, 0)); },
       "error: failed to read ", "data chunk truncated"},
      {"data-claims-more.wav", [](const fs::path& p) { write_file(p, wav_claiming(16, 64000, 100)); },
       "error: failed to read ", "data chunk truncated"},
      {"fmt-claims-4gb.wav", [](const fs::path& p) { write_file(p, wav_claiming(0xFFFFFFF0, 0, 24)); },
       "error: failed to read ", "fmt chunk truncated"},
  };
  for (const auto& input : cases) {
    wav_ = root_ / input.name;
    input.make(wav_);
    // Should the FIFO be opened after all, this writer lets the open return (with no data)
    // instead of hanging the test; once the case is over it is released either way.
    std::thread writer;
    // Opening a FIFO for writing blocks until somebody opens it for reading, so this has to happen
    // on another thread. The path is copied into the lambda, independent of later changes to wav_.
    if (input.name == "fifo.wav") writer = std::thread([path = wav_] { std::ofstream{path}; });
    const Captured c = run(transcribe());
    if (writer.joinable()) {
      // When the command refuses the FIFO without opening it, the writer is still blocked, and
      // join() would wait for ever. A non-blocking open for reading returns at once and gives the
      // writer its other end; it must therefore come before the join.
      const int release = ::open(wav_.c_str(), O_RDONLY | O_NONBLOCK);
      writer.join();
      if (release >= 0) ::close(release);
    }
    EXPECT_EQ(c.status, 2) << input.name;
    EXPECT_TRUE(c.err.starts_with(input.message_start + wav_.string() + ": ")) << input.name << ": " << c.err;
    EXPECT_NE(c.err.find(input.reason_part), std::string::npos) << input.name << ": " << c.err;
    EXPECT_TRUE(c.out.empty()) << input.name;
  }
}

struct BoundedReadCase {
  std::string name;
  std::function<void(const fs::path&)> make;
  // Runs in the child process, while make runs in the parent.
  std::function<void(const fs::path&)> read;
};

// Peak resident memory of a child process that runs `job`, above what it started with.
int64_t peak_growth_kib(const std::function<void()>& job) {
  const pid_t child = ::fork();
  if (child == 0) {
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    job();
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    // Linux gives ru_maxrss in KiB, so this is whole MiB. The result travels as the exit status,
    // which has only 8 bits, hence the cap: a growth of 300000 KiB is 292 MiB and is reported as
    // 250.
    const int64_t growth_mib = (after.ru_maxrss - before.ru_maxrss) / 1024;
    ::_exit(static_cast<int>(std::min<int64_t>(growth_mib, 250)));
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // Converts back to KiB, in steps of 1 MiB: a growth of 3500 KiB comes back as 3072. A child
  // ended by a signal gives -1, which the caller's lower bound turns into a failure.
  return WIFEXITED(status) ? WEXITSTATUS(status) * int64_t{1024} : -1;
}

// Files whose headers or size claim gigabytes: reading them must take memory in proportion
// to what they hold (nothing here), not to the claim. Each read runs in a child process
// whose peak memory is measured.
TEST(BoundedReads, ReadersTakeMemoryByWhatTheFileHolds) {
  // The process id keeps test processes running at the same time out of each other's folder.
  const fs::path root = fs::temp_directory_path() / ("parlen-bounded-" + std::to_string(::getpid()));
  fs::create_directories(root);
  auto write = [](const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; };
  // ftruncate extends the file to 1 GiB without writing data; it reads as zeros, yet takes almost
  // no disk space.
  auto sparse_gigabyte = [](const fs::path& p) {
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t{1} << 30), 0);
    ::close(fd);
  };
  auto read_wav = [](const fs::path& p) { (void)read_wav_samples(p); };
  const std::vector<BoundedReadCase> cases = {
      {"data-claims-4gb.wav", [&](const fs::path& p) { write(p, wav_claiming(16, 0xFFFFFFF0, 0)); },
       read_wav},
      {"fmt-claims-4gb.wav", [&](const fs::path& p) { write(p, wav_claiming(0xFFFFFFF0, 0, 0)); }, read_wav},
      {"refs-main-1gb", sparse_gigabyte,
       [](const fs::path& p) { EXPECT_EQ(read_commit_id(p), std::nullopt); }},
  };
  for (const auto& input : cases) {
    const fs::path file = root / input.name;
    input.make(file);
    // A process's peak never goes down again, so each case needs a fresh child; in a shared
    // process an earlier large read would hide a later one.
    const int64_t growth = peak_growth_kib([&] { input.read(file); });
    EXPECT_GE(growth, 0) << input.name;
    // The limit is 64 MiB, well under the 250 MiB cap of the measurement, so a reader that
    // allocates the claimed size still fails here.
    EXPECT_LT(growth, 64 * 1024) << input.name << " took " << growth / 1024 << " MiB";
  }
  fs::remove_all(root);
}

TEST_F(HeadlessTest, NoModelIsAnInputError) {
  // An empty model name counts as no model, just like an absent one.
  for (std::optional<std::string> model : {std::optional<std::string>(), std::optional<std::string>("")}) {
    const Captured c = run(transcribe(model));
    EXPECT_EQ(c.status, 2);
    EXPECT_EQ(c.err, "error: no model selected (pass --model or pick one in the app)\n");
  }
}

TEST_F(HeadlessTest, SelectedModelIsUsedWithoutModelOption) {
  set_settings([](AppSettings& s) { s.selected_model = "tiny"; });
  const Captured c = run(transcribe(std::nullopt));
  EXPECT_EQ(c.status, 0) << c.err;
}

TEST_F(HeadlessTest, LoadAndRunFailuresExitOne) {
  Captured c = run(transcribe("nope"));
  EXPECT_EQ(c.status, 1);
  EXPECT_EQ(c.err, "error: load_model('nope') failed: Model not found: nope\n");

  script_->run = [](const std::vector<float>&, const EngineRunRequest&) -> Result<EngineRunOutput> {
    return make_error("boom");
  };
  // The engine error is wrapped twice on its way out: once by the transcription layer and once by
  // the command. Nothing may reach standard output, not even the line with the load time.
  c = run(transcribe());
  EXPECT_EQ(c.status, 1);
  EXPECT_EQ(c.err, "error: transcribe failed: Parlen Speech transcription failed: boom\n");
  EXPECT_TRUE(c.out.empty());

  // The run script still fails too, but the load comes first, so its error is the one shown. The
  // previous run had already loaded "tiny"; this passes only if the model is built again.
  script_->build_error = "bad file";
  c = run(transcribe());
  EXPECT_EQ(c.status, 1);
  EXPECT_EQ(c.err, "error: load_model('tiny') failed: Failed to load whisper model tiny: bad file\n");
}

TEST_F(HeadlessTest, ModelListInBothForms) {
  CliArgs args;
  args.list_models = true;
  Captured c = run(args);
  EXPECT_EQ(c.status, 0);
  EXPECT_TRUE(c.out.starts_with("Available models (✓ = installed):\n")) << c.out;
  EXPECT_NE(c.out.find("  ✓  tiny"), std::string::npos) << c.out;

  args.json = true;
  c = run(args);
  EXPECT_EQ(c.status, 0);
  const auto list = nlohmann::json::parse(c.out);
  ASSERT_TRUE(list.is_array());
  EXPECT_TRUE(c.out.ends_with("]\n"));
}

// A run tells stderr how far it has come, a line per whole percent moved on; a run reported
// only at its end (short audio, engines that take the audio in one piece) stays silent.
TEST_F(HeadlessTest, LongRunsTellTheirProgressOnStandardError) {
  struct Case {
    std::vector<std::pair<int64_t, int64_t>> reports;
    std::string err;
  };
  // Of 5400000 ms, 30000 is 0.55% and prints 0%; 30300 is 0.56%, still 0%, and prints nothing;
  // 60000 is 1.1% and prints 1%. A single report that is already at the end prints no line.
  const std::vector<Case> cases = {
      {{{30000, 5400000}, {30300, 5400000}, {60000, 5400000}, {5400000, 5400000}},
       "progress: 0% (0:30 of 1:30:00)\nprogress: 1% (1:00 of 1:30:00)\nprogress: 100% (1:30:00 of "
       "1:30:00)\n"},
      {{{2000, 2000}}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) {
    // Holding the case by reference is enough, as run() finishes within the same iteration and the
    // next one installs a new script.
    script_->run = [&c](const std::vector<float>&,
                        const EngineRunRequest& request) -> Result<EngineRunOutput> {
      for (const auto& [processed, total] : c.reports) request.on_progress(processed, total);
      EngineRunOutput out;
      out.text = "hello world";
      return out;
    };
    const Captured run_output = run(transcribe());
    EXPECT_EQ(run_output.status, 0);
    EXPECT_EQ(run_output.err, c.err);
  }
}

TEST(HeadlessFormat, ProgressLine) {
  EXPECT_EQ(format_progress_line(0, 7200000), "progress: 0% (0:00 of 2:00:00)\n");
  EXPECT_EQ(format_progress_line(30000, 120000), "progress: 25% (0:30 of 2:00)\n");
  // 3725 seconds are 1:02:05, and 51.7% is cut down to 51 rather than rounded. Each time shows
  // hours only when it has them, as in "0:00 of 2:00:00" above.
  EXPECT_EQ(format_progress_line(3725000, 7200000), "progress: 51% (1:02:05 of 2:00:00)\n");
  // A total of zero counts as finished, which also avoids a division by zero.
  EXPECT_EQ(format_progress_line(0, 0), "progress: 100% (0:00 of 0:00)\n");
}

TEST(HeadlessFormat, DeviceList) {
  EXPECT_EQ(format_device_list({}), "No Parlen Speech compute devices registered.\n");
  DeviceInfo cpu;
  cpu.index = 0;
  cpu.name = "CPU";
  cpu.description = "AMD Ryzen";
  cpu.backend = "CPU";
  // The 5 extra bytes show that the size is rounded down to whole MB.
  cpu.memory_total = 3ull * 1048576 + 5;
  // Index and description stay unset here: the index prints as "-" and the name takes the
  // description's place, whereas the CPU above is listed by its description.
  DeviceInfo gpu;
  gpu.name = "Vulkan0";
  gpu.backend = "Vulkan";
  EXPECT_EQ(format_device_list({cpu, gpu}),
            "Parlen Speech compute devices:\n"
            "  index=0 kind=CPU name=AMD Ryzen vram=3MB\n"
            "  index=- kind=Vulkan name=Vulkan0 vram=0MB\n");
}

TEST(HeadlessFormat, RunReportText) {
  // The bound backend and the run times are left unset on purpose: the text form shows "?" for the
  // backend, and the JSON form shows null and an empty list.
  HeadlessRunReport r;
  r.model = "base";
  r.requested_device = "index 1";
  r.audio_secs = 2.5;
  r.load_ms = 12;
  r.best_ms = 0;
  r.rtf = 0;
  r.text = "hi";
  EXPECT_EQ(format_run_report_text(r),
            "model=base device=index 1 backend=? audio=2.50s load=12ms best=0ms rtf=0.00x\n"
            "text: hi\n");
  EXPECT_EQ(format_run_report_json(r),
            "{\"audio_secs\":2.5,\"best_ms\":0,\"bound_backend\":null,\"load_ms\":12,\"model\":\"base\","
            "\"requested_device\":\"index 1\",\"rtf\":0.0,\"text\":\"hi\",\"transcribe_ms\":[]}\n");
  // JSON has no infinity; nlohmann::json writes a non-finite number as null, so the record stays
  // parseable.
  r.rtf = std::numeric_limits<double>::infinity();
  EXPECT_NE(format_run_report_json(r).find("\"rtf\":null"), std::string::npos);
}

TEST(WavFormat, ReadsExtensibleHeaders) {
  const fs::path path = fs::temp_directory_path() / "parlen_wav_format_ext.wav";
  std::string out = "RIFF";
  put_le(out, 60, 4);
  out += "WAVEJUNK";
  // Chunks are padded to an even length and the size does not count the pad byte. A reader that
  // skips 3 bytes instead of 4 would miss the start of the fmt chunk.
  put_le(out, 3, 4);
  out += std::string(4, '\0');  // three bytes plus the pad byte
  out += "fmt ";
  put_le(out, 40, 4);
  // 0xFFFE marks an extensible header: the tag no longer tells integer from float, and the
  // sub-format below decides. The chunk's 40 bytes are 16 of basic fields, 2 for the extension
  // size and 22 of extension.
  put_format_fields(out, 0xFFFE, 1, 16000, 32);
  put_le(out, 22, 2);
  put_le(out, 32, 2);
  put_le(out, 4, 4);
  put_le(out, 3, 2);  // sub-format: IEEE float
  out += std::string(14, '\0');
  // The file ends after the fmt chunk, so reading the format must succeed without a data chunk.
  std::ofstream(path, std::ios::binary) << out;
  auto format = read_wav_format(path);
  // Removed before the assertion, which leaves the test at once when it fails.
  fs::remove(path);
  ASSERT_TRUE(format.ok()) << format.error();
  EXPECT_EQ(format.value().sample_rate, 16000u);
  EXPECT_EQ(format.value().bits_per_sample, 32);
  EXPECT_TRUE(format.value().is_float);
}

}  // namespace
}  // namespace parlen::testing
