// A long recording through `parlen --transcribe-file` on a generated model of each family:
// the wall time and the peak resident memory of the parlen process, which should follow the
// model's weights (read into memory at load) and the piece the model takes at once, not the
// recording.
//
//   long_audio_bench [minutes] [family ...]      (default 120 minutes, every family below)
//
// TRANSCRIBE_MEMORY_LIMIT_MB, when set, is passed on to parlen: the families that state no window
// (parakeet, moss, voxtral_realtime) are cut where a piece's graph is refused, by default at the
// machine's memory.
//
// Families: every family of the library. Most are cut into pieces by the app; whisper has its own
// long-form run and sortformer its chunked diarization pass. The recording is
// words of a 180 Hz tone 1.2 s long with 0.4 s pauses, written as 16-bit PCM; it and the models
// live in a temporary folder removed at the end (a 2-hour recording is about 230 MB).
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tests/speech/models/families/family_fixtures.h"
#include "tests/speech/models/gigaam/gigaam_fixture.h"
#include "tests/speech/models/medasr/medasr_fixture.h"
#include "tests/speech/models/moonshine/moonshine_fixture.h"
#include "tests/speech/models/moonshine_streaming/streaming_fixture.h"
#include "tests/speech/models/sensevoice/sensevoice_fixture.h"
#include "tests/speech/models/sortformer/sortformer_fixture.h"
#include "tests/speech/models/whisper/whisper_fixture.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kRate = 16000;

void put_le(std::ofstream& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Streams the recording to disk a second at a time.
bool write_recording(const fs::path& path, double minutes) {
  const auto frames = static_cast<uint32_t>(minutes * 60.0 * kRate);
  std::ofstream out(path, std::ios::binary);
  out.write("RIFF", 4);
  put_le(out, 36 + frames * 2, 4);
  out.write("WAVEfmt ", 8);
  put_le(out, 16, 4);
  put_le(out, 1, 2);
  put_le(out, 1, 2);
  put_le(out, kRate, 4);
  put_le(out, kRate * 2, 4);
  put_le(out, 2, 2);
  put_le(out, 16, 2);
  out.write("data", 4);
  put_le(out, frames * 2, 4);
  std::vector<char> second;
  for (uint32_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / kRate;
    const bool voiced = std::fmod(t, 1.6) < 1.2;
    const double v = voiced ? 0.4 * std::sin(2 * M_PI * 180 * t) + 0.2 * std::sin(2 * M_PI * 360 * t) : 0.0;
    const auto s = static_cast<int16_t>(v * 32767.0);
    second.push_back(static_cast<char>(static_cast<uint16_t>(s) & 0xFF));
    second.push_back(static_cast<char>(static_cast<uint16_t>(s) >> 8));
    if (second.size() == kRate * 2) {
      out.write(second.data(), static_cast<std::streamsize>(second.size()));
      second.clear();
    }
  }
  out.write(second.data(), static_cast<std::streamsize>(second.size()));
  return static_cast<bool>(out);
}

// A tiny model framed as the real ones are: 25 ms windows every 10 ms.
template <class Tiny>
Tiny real_frames(Tiny m) {
  m.n_fft = 512;
  m.win_length = 400;
  m.hop_length = 160;
  return m;
}

// Every family's generated model; a few with the frame geometry of the real models, so that a
// piece holds as many frames as a real one would.
const std::map<std::string, std::function<bool(const std::string&)>>& writers() {
  static const std::map<std::string, std::function<bool(const std::string&)>> table = [] {
    std::map<std::string, std::function<bool(const std::string&)>> t{
        {"sensevoice", [](const std::string& p) { return sensevoice_test::write_gguf({}, p); }},
        {"gigaam",
         [](const std::string& p) {
           return gigaam_test::write_gguf(real_frames(gigaam_test::TinyGigaam{}), p);
         }},
        {"medasr",
         [](const std::string& p) {
           return medasr_test::write_gguf(real_frames(medasr_test::TinyMedAsr{}), p);
         }},
        {"moonshine",
         [](const std::string& p) {
           moonshine_test::TinyMoonshine m;
           m.decoder = moonshine_test::Decoder::kChain;
           m.max_positions = 64;  // a window of 16 s
           return moonshine_test::write_gguf(m, p);
         }},
        {"moonshine_streaming",
         [](const std::string& p) {
           streaming_test::TinyStreaming m;
           m.decoder.decoder = moonshine_test::Decoder::kChain;
           m.frame_len = 80;       // encoder frames of 20 ms, as in the real models
           m.max_positions = 800;  // a window of 16 s
           return streaming_test::write_gguf(m, p);
         }},
        {"whisper", [](const std::string& p) { return whisper_test::write_gguf({}, p); }},
        {"sortformer", [](const std::string& p) { return sortformer_test::write_gguf({}, p); }},
    };
    for (const speech_test::FamilyFixture& family : speech_test::family_fixtures())
      t.emplace(family.name, family.write);
    return t;
  }();
  return table;
}

std::string quoted(const std::string& text) {
  std::string q = "'";
  for (char c : text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

}  // namespace

int main(int argc, char** argv) {
  const double minutes = argc > 1 ? std::atof(argv[1]) : 120.0;
  std::vector<std::string> families;
  for (int i = 2; i < argc; ++i) families.emplace_back(argv[i]);
  if (families.empty())
    for (const auto& [name, write] : writers()) families.push_back(name);
  if (minutes <= 0.0) {
    std::fprintf(stderr, "usage: long_audio_bench [minutes] [family ...]\n");
    return 2;
  }

  const fs::path root =
      fs::temp_directory_path() / ("parlen_long_audio_" + std::to_string(std::random_device{}()));
  const fs::path models = root / "xdg" / "com.parlen.desktop" / "models";
  fs::create_directories(models);
  fs::create_directories(root / "home");
  const fs::path wav = root / "long.wav";
  if (!write_recording(wav, minutes)) {
    std::fprintf(stderr, "could not write %s\n", wav.c_str());
    fs::remove_all(root);
    return 1;
  }

  // A family that states no window is cut only where the library refuses a piece, so its
  // pieces are as large as the memory bound lets them be; the bench passes a lower bound on.
  const char* limit = std::getenv("TRANSCRIBE_MEMORY_LIMIT_MB");
  const std::string memory_limit =
      limit != nullptr ? "TRANSCRIBE_MEMORY_LIMIT_MB=" + quoted(limit) + " " : std::string();

  std::printf("%-12s %8s %10s %12s %6s\n", "family", "minutes", "wall_s", "peak_rss_mib", "exit");
  int failures = 0;
  for (const std::string& family : families) {
    const auto found = writers().find(family);
    if (found == writers().end()) {
      std::fprintf(stderr, "unknown family %s\n", family.c_str());
      ++failures;
      continue;
    }
    const std::string id = "long-" + family;
    if (!found->second((models / (id + ".gguf")).string())) {
      std::fprintf(stderr, "could not write the %s model\n", family.c_str());
      ++failures;
      continue;
    }
    const std::string command = "exec env -i PATH=/usr/bin:/bin HOME=" + quoted((root / "home").string()) +
                                " XDG_DATA_HOME=" + quoted((root / "xdg").string()) + " " + memory_limit +
                                quoted(PARLEN_BINARY) + " --transcribe-file " + quoted(wav.string()) +
                                " --model " + id + " --json >/dev/null 2>" +
                                quoted((root / (id + ".err")).string());
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child == 0) {
      execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(child, &status, 0, &usage);  // the shell execs env, which execs parlen: one process
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const int exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (exit_code != 0) ++failures;
    std::printf("%-12s %8.1f %10.1f %12.1f %6d\n", family.c_str(), minutes, wall,
                static_cast<double>(usage.ru_maxrss) / 1024.0, exit_code);
    std::fflush(stdout);
    fs::remove(models / (id + ".gguf"));
  }
  fs::remove_all(root);
  return failures == 0 ? 0 : 1;
}
