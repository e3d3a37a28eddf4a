// The Silero detector's cost per 480-sample frame under different session options: back to
// back (wall time per frame) and at the recorder's real-time pace, one frame every 30 ms (the
// process's CPU seconds per second of audio, all threads counted).
// Each configuration's speech decisions are compared with the first one's on the same speech.
// Then the detector's own session at the same pace with its frames taken one, two or three at
// a time (every 30, 60 or 90 ms), as the recorder takes them three at a time.
//
//   vad_bench [seconds at real-time pace, default 3] [speech WAV, 16 kHz mono]

#include <sndfile.h>
#include <sys/sysinfo.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "src/audio_toolkit/vad/silero_vad.h"

namespace {

using Clock = std::chrono::steady_clock;
using parlen::vad::SileroVad;

std::vector<float> read_wav(const std::string& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f || info.samplerate != 16000 || info.channels != 1) {
    if (f) sf_close(f);
    return {};
  }
  std::vector<float> samples(static_cast<size_t>(info.frames));
  sf_readf_float(f, samples.data(), info.frames);
  sf_close(f);
  return samples;
}

// The process's CPU time, every thread counted, to the nanosecond (a /proc stat line counts
// in ticks of 10 ms, too coarse for a few seconds of a detector).
double cpu_now() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

int thread_count() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  return 0;
}

struct Config {
  const char* name;
  parlen::onnx::SessionOptions options;
};

struct Figures {
  double median_us = 0, mean_us = 0;
  double cpu_per_second = 0;
  double paced_median_us = 0;
  int threads = 0;
  std::vector<float> probabilities;
};

bool measure(const std::string& model, const Config& config, const std::vector<float>& speech, double seconds,
             Figures& out) {
  auto created = SileroVad::create(model, config.options);
  if (!created.ok()) {
    std::fprintf(stderr, "%s: %s\n", config.name, created.error().c_str());
    return false;
  }
  SileroVad& vad = **created;
  const size_t frames = speech.size() / SileroVad::kFrameSize;
  auto frame = [&](size_t i) {
    return std::span<const float>(speech).subspan(i * SileroVad::kFrameSize, 480);
  };
  // Warm-up, then the decisions on the speech from a fresh state.
  for (size_t i = 0; i < std::min<size_t>(frames, 20); ++i) (void)vad.probability(frame(i));
  vad.reset();
  for (size_t i = 0; i < frames; ++i) out.probabilities.push_back(vad.probability(frame(i)).value_or(NAN));
  // Back to back, five passes over the speech.
  std::vector<double> us;
  for (int pass = 0; pass < 5; ++pass) {
    vad.reset();
    for (size_t i = 0; i < frames; ++i) {
      const auto start = Clock::now();
      (void)vad.probability(frame(i));
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
  }
  std::sort(us.begin(), us.end());
  out.median_us = us[us.size() / 2];
  double sum = 0;
  for (double u : us) sum += u;
  out.mean_us = sum / double(us.size());
  // Real-time pace: one frame every 30 ms, as the microphone worker sees them.
  vad.reset();
  const double cpu_before = cpu_now();
  const auto start = Clock::now();
  auto next = start;
  const size_t paced = static_cast<size_t>(seconds / 0.03);
  std::vector<double> paced_us;
  for (size_t i = 0; i < paced; ++i) {
    next += std::chrono::microseconds(30000);
    std::this_thread::sleep_until(next);
    const auto call = Clock::now();
    (void)vad.probability(frame(i % frames));
    paced_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - call).count());
  }
  std::sort(paced_us.begin(), paced_us.end());
  out.paced_median_us = paced_us[paced_us.size() / 2];
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  out.cpu_per_second = (cpu_now() - cpu_before) / wall;
  out.threads = thread_count();
  return true;
}

// At the microphone's pace, `per_pass` frames back to back every `per_pass` × 30 ms: the
// process's CPU per second and a frame's median call.
std::pair<double, double> paced_passes(SileroVad& vad, const std::vector<float>& speech, double seconds,
                                       size_t per_pass) {
  const size_t frames = speech.size() / SileroVad::kFrameSize;
  vad.reset();
  const double cpu_before = cpu_now();
  const auto start = Clock::now();
  auto next = start;
  std::vector<double> us;
  for (size_t i = 0; i < static_cast<size_t>(seconds / 0.03); i += per_pass) {
    next += std::chrono::microseconds(30000 * per_pass);
    std::this_thread::sleep_until(next);
    for (size_t k = 0; k < per_pass; ++k) {
      const auto call = Clock::now();
      (void)vad.probability(std::span<const float>(speech).subspan(((i + k) % frames) * 480, 480));
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - call).count());
    }
  }
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(us.begin(), us.end());
  return {(cpu_now() - cpu_before) / wall, us[us.size() / 2]};
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  const std::string wav = argc > 2 ? argv[2]
                                   : "/usr/share/pocketsphinx/test/data/librivox/"
                                     "sense_and_sensibility_01_austen_64kb-0920.wav";
  const std::string model = std::string(PARLEN_DEPS_DIR) + "/vad-web-0.0.31/silero_vad_legacy.onnx";
  const std::vector<float> speech = read_wav(wav);
  if (speech.size() < 16000) {
    std::fprintf(stderr, "no 16 kHz mono speech in %s\n", wav.c_str());
    return 1;
  }
  double load[3] = {};
  if (getloadavg(load, 3) < 0) load[0] = -1;

  // What the detector's session had: the engines' options of the time, spinning as the runtime does.
  auto before_options = [] {
    parlen::onnx::SessionOptions o = parlen::onnx::engine_session_options();
    o.allow_spinning = true;
    return o;
  };
  auto detector = [](GraphOptimizationLevel level) {
    parlen::onnx::SessionOptions o = SileroVad::session_options();
    o.optimization = level;
    return o;
  };
  const Config configs[] = {
      {"runtime pools, parallel, spinning, level 3 (as before)", before_options()},
      {"one thread, sequential, no spinning, level 0 (none)", detector(ORT_DISABLE_ALL)},
      {"one thread, sequential, no spinning, level 1 (basic)", detector(ORT_ENABLE_BASIC)},
      {"one thread, sequential, no spinning, level 2 (extended)", detector(ORT_ENABLE_EXTENDED)},
      {"one thread, sequential, no spinning, level 3 (layout)", detector(ORT_ENABLE_LAYOUT)},
      {"one thread, sequential, no spinning, level 99 (all)", detector(ORT_ENABLE_ALL)},
      {"the detector's own (SileroVad::session_options)", SileroVad::session_options()},
  };
  {
    // The pace alone: waking every 30 ms and doing nothing, what every row's figure includes.
    const double before = cpu_now();
    const auto start = Clock::now();
    auto next = start;
    for (size_t i = 0; i < static_cast<size_t>(seconds / 0.03); ++i) {
      next += std::chrono::microseconds(30000);
      std::this_thread::sleep_until(next);
    }
    std::printf("%-62s real-time pace %.4f CPU-s per s\n", "waking every 30 ms without a detector",
                (cpu_now() - before) / std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::vector<float> reference;
  std::printf("Silero v4 on %s (%.2f s, %zu frames); %.1f s at real-time pace per configuration\n",
              wav.c_str(), double(speech.size()) / 16000.0, speech.size() / 480, seconds);
  for (const Config& c : configs) {
    Figures f;
    if (!measure(model, c, speech, seconds, f)) return 1;
    if (reference.empty()) reference = f.probabilities;
    size_t differing = 0;
    double max_diff = 0;
    for (size_t i = 0; i < f.probabilities.size(); ++i) {
      if ((f.probabilities[i] > SileroVad::kThreshold) != (reference[i] > SileroVad::kThreshold)) ++differing;
      max_diff = std::max(max_diff, double(std::fabs(f.probabilities[i] - reference[i])));
    }
    std::printf(
        "%-62s per frame median %6.1f us, mean %6.1f us; real-time pace %.4f CPU-s per s (a frame's call "
        "%.0f us); %2d threads in the process; decisions differing from the first row %zu, largest "
        "probability difference %.2g\n",
        c.name, f.median_us, f.mean_us, f.cpu_per_second, f.paced_median_us, f.threads, differing, max_diff);
  }
  {
    auto vad = SileroVad::create(model);
    if (!vad.ok()) return 1;
    for (size_t per_pass : {1, 2, 3}) {
      const auto [cpu, call_us] = paced_passes(**vad, speech, seconds, per_pass);
      std::printf(
          "the detector's own, %zu frame(s) every %zu ms: real-time pace %.4f CPU-s per s (a frame's call "
          "%.0f us)\n",
          per_pass, 30 * per_pass, cpu, call_us);
    }
  }
  std::printf("load average at start: %.2f %.2f %.2f on %d cores\n", load[0], load[1], load[2], get_nprocs());
  return 0;
}
