// A dictation in the real parlen on a private desktop, as a user with the default settings
// makes it (voice detection on with the Silero detector, the live overlay, the automatic
// compute threads): Xvfb, a session bus and a PulseAudio whose only sink is "nullsink", so its
// monitor is the default microphone. parlen --toggle-transcription starts a dictation, five
// seconds of real speech are played into the sink with paplay, and a second toggle stops it.
// Measured:
//   - idle: the CPU the application and its web processes spend per second, per process and
//     per thread of parlen;
//   - recording: the same while the speech plays;
//   - stop to history row: from the second toggle to the log's "Saved history entry with id";
//   - beside it, a headless parlen --transcribe-file of the recording the dictation saved: its
//     transcription time (model loaded) and its whole run, start to exit.
// The first dictation loads the model and is not counted. The model is whisper-tiny-shaped
// with random weights and 32 text positions (as pipeline_bench's), so the temperature fallback
// runs its attempts in both paths alike.
//
//   desktop_dictation_bench [dictations, default 3] [idle seconds, default 10] [overlay style: live
//   (the default), minimal or none]
// DICTATION_BENCH_LOG=FILE keeps the application's log there; DICTATION_BENCH_PARLEN=PROGRAM
// runs that parlen instead of the build's (a copy of an earlier build, for before and after).

#include <signal.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/desktop/log_follower.h"
#include "bench/desktop/process_tree.h"
#include "src/settings/defaults.h"
#include "src/settings/json_form.h"
#include "src/settings/settings_store.h"
#include "tests/platform/linux/shell/desktop_session.h"
#include "tests/speech/models/whisper/whisper_fixture.h"
#include "tests/support/process_cpu.h"

namespace {

namespace fs = std::filesystem;
constexpr int kHeadlessRuns = 5;
using Clock = std::chrono::steady_clock;
using parlen::testing::DesktopSession;
using parlen::testing::read_file;
using parlen_bench::LogFollower;

const char* kSpeech =
    "/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0890.wav";

// CPU seconds per process of the tree and per thread of its root.
struct Snapshot {
  Clock::time_point at;
  std::map<pid_t, std::pair<std::string, double>> processes;
  std::map<long, std::pair<std::string, double>> threads;
};

Snapshot snapshot(pid_t root) {
  Snapshot s;
  s.at = Clock::now();
  for (pid_t pid : parlen_bench::process_tree(root))
    s.processes[pid] = {parlen_bench::process_name(pid), parlen_test::process_cpu_seconds(pid)};
  for (const auto& t : parlen_test::thread_cpu(root)) s.threads[t.tid] = {t.name, t.cpu_seconds};
  return s;
}

// Per second of the window between two snapshots: the whole tree, parlen alone, and a text
// with each process's and the busiest threads' shares.
struct Window {
  double seconds = 0;
  double tree = 0;
  double parlen = 0;
  std::string detail;
};

Window window_between(const Snapshot& a, const Snapshot& b, pid_t root) {
  Window w;
  w.seconds = std::chrono::duration<double>(b.at - a.at).count();
  std::string processes;
  for (const auto& [pid, named] : b.processes) {
    const auto before = a.processes.find(pid);
    const double spent = named.second - (before == a.processes.end() ? 0.0 : before->second.second);
    w.tree += spent;
    if (pid == root) w.parlen = spent;
    char part[128];
    std::snprintf(part, sizeof part, "%s%s %.2f%%", processes.empty() ? "" : ", ", named.first.c_str(),
                  100.0 * spent / w.seconds);
    processes += part;
  }
  std::vector<std::pair<double, std::string>> threads;
  for (const auto& [tid, named] : b.threads) {
    const auto before = a.threads.find(tid);
    const double spent = named.second - (before == a.threads.end() ? 0.0 : before->second.second);
    if (spent > 0) threads.push_back({spent, named.first + "/" + std::to_string(tid)});
  }
  std::sort(threads.rbegin(), threads.rend());
  std::string busiest;
  for (size_t i = 0; i < threads.size() && i < 8; ++i) {
    char part[128];
    std::snprintf(part, sizeof part, "%s%s %.2f%%", busiest.empty() ? "" : ", ", threads[i].second.c_str(),
                  100.0 * threads[i].first / w.seconds);
    busiest += part;
  }
  w.tree /= w.seconds;
  w.parlen /= w.seconds;
  w.detail =
      "processes: " + processes + "; parlen's busiest threads: " + (busiest.empty() ? "none" : busiest);
  return w;
}

bool prepare(const DesktopSession& session, const std::string& overlay) {
  const fs::path data = session.home() / ".local/share/com.parlen.desktop";
  fs::create_directories(data / "models");
  whisper_test::TinyWhisper model = whisper_test::tiny_shaped(0);
  model.text_ctx = 32;
  if (!whisper_test::write_gguf(model, (data / "models" / "tiny-whisper.gguf").string())) return false;
  // A user past onboarding with the default settings and the model chosen.
  parlen::AppSettings settings = parlen::build_default_settings();
  settings.onboarding_completed = true;
  settings.selected_model = "tiny-whisper";
  settings.show_whats_new_on_update = false;
  if (overlay == "none") settings.overlay_style = parlen::OverlayStyle::None;
  if (overlay == "minimal") settings.overlay_style = parlen::OverlayStyle::Minimal;
  nlohmann::json document;
  document[std::string(parlen::kSettingsStoreKey)] = parlen::settings_to_json_value(settings);
  const fs::path file = data / parlen::kSettingsFileName;
  std::ofstream(file) << document.dump(2);
  chmod(file.c_str(), 0600);
  std::error_code ec;
  fs::copy_file(kSpeech, session.root() / "speech.wav", fs::copy_options::overwrite_existing, ec);
  return !ec;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

fs::path newest_recording(const fs::path& folder) {
  fs::path newest;
  fs::file_time_type when{};
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (entry.path().extension() != ".wav") continue;
    if (newest.empty() || entry.last_write_time() > when) {
      newest = entry.path();
      when = entry.last_write_time();
    }
  }
  return newest;
}

// The part of a "whisper run: ..." debug line after the marker, for the report.
std::string thread_choice(const std::string& line) {
  const size_t at = line.find("whisper run: ");
  return at == std::string::npos ? "(not logged)" : line.substr(at + 13);
}

// The speech library's counts of one whisper run, from its "[whisper-perf]" debug lines
// (TRANSCRIBE_PERF_DEBUG). With random weights each run decodes its own tokens: the timestamps it
// samples decide how many windows the recording takes (each with its encoder, cross-attention
// and prompt), and the temperature fallback samples with a seed of its own each run. Runs are
// compared part for part.
struct DecodeCounts {
  int encoders = 0, crosses = 0, prompts = 0, steps = 0;
  double encoder_ms = 0, cross_ms = 0, prompt_ms = 0, step_ms = 0;
  static double per(double ms, int n) { return n ? ms / n : 0; }
  double step_avg() const { return per(step_ms, steps); }
};

// Every run's counts in `text`, in run order.
std::vector<DecodeCounts> decode_counts(const std::string& text) {
  std::vector<DecodeCounts> runs;
  auto number_after = [&](size_t from, const char* key) {
    const size_t at = text.find(key, from);
    return at == std::string::npos ? 0.0 : std::atof(text.c_str() + at + std::strlen(key));
  };
  for (size_t at = text.find("[whisper-perf] chunks="); at != std::string::npos;
       at = text.find("[whisper-perf] chunks=", at + 1)) {
    DecodeCounts c;
    c.encoders = static_cast<int>(number_after(at, "encs="));
    c.crosses = static_cast<int>(number_after(at, "crosses="));
    c.prompts = static_cast<int>(number_after(at, "prompts="));
    c.steps = static_cast<int>(number_after(at, "steps="));
    c.encoder_ms = number_after(at, "[whisper-perf] enc    total=");
    c.cross_ms = number_after(at, "[whisper-perf] cross  total=");
    c.prompt_ms = number_after(at, "[whisper-perf] prompt total=");
    c.step_ms = number_after(at, "[whisper-perf] step   total=");
    runs.push_back(c);
  }
  return runs;
}

// A headless run's time had it done as many encoders, cross-attentions, prompts and steps as
// `like`: its own time with each difference priced at its own time per piece.
double time_for(double run_ms, const DecodeCounts& run, const DecodeCounts& like) {
  return run_ms + (like.encoders - run.encoders) * DecodeCounts::per(run.encoder_ms, run.encoders) +
         (like.crosses - run.crosses) * DecodeCounts::per(run.cross_ms, run.crosses) +
         (like.prompts - run.prompts) * DecodeCounts::per(run.prompt_ms, run.prompts) +
         (like.steps - run.steps) * run.step_avg();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string kParlen =
      std::getenv("DICTATION_BENCH_PARLEN") ? std::getenv("DICTATION_BENCH_PARLEN") : PARLEN_EXECUTABLE;
  const int dictations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const int idle_seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
  const std::string overlay = argc > 3 ? argv[3] : "live";
  double load[3] = {};
  if (getloadavg(load, 3) < 0) load[0] = -1;

  DesktopSession session({.sound_server = true});
  if (!session.ready() || !prepare(session, overlay)) {
    std::fprintf(stderr, "the desktop, the model or the speech could not be set up\n");
    return 1;
  }
  const fs::path data = session.home() / ".local/share/com.parlen.desktop";
  LogFollower log(data / "logs/parlen.log");
  // A window manager, as on a user's desktop (no compositor: the overlay is a shaped window).
  const pid_t wm = session.spawn({"openbox", "--sm-disable"}, "openbox");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const pid_t parlen =
      session.spawn({kParlen}, "parlen", {{"PARLEN_DISABLE_UPDATER", "1"}, {"TRANSCRIBE_PERF_DEBUG", "1"}});
  if (!log.wait_count("Input simulator initialized successfully", 1)) {
    std::fprintf(stderr, "parlen did not come up\n%s", read_file(session.root() / "parlen.err").c_str());
    kill(parlen, SIGTERM);
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(5));  // the pages settle
  const Snapshot idle_start = snapshot(parlen);
  std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
  const Window idle = window_between(idle_start, snapshot(parlen), parlen);
  std::printf("idle %d s: app and web processes %.2f%% of a core, parlen %.2f%%; %s\n", idle_seconds,
              100 * idle.tree, 100 * idle.parlen, idle.detail.c_str());
  std::fflush(stdout);

  // Per dictation after the first; medians at the end.
  std::map<std::string, std::vector<double>> figures;
  for (int i = 0; i <= dictations; ++i) {
    const size_t n = static_cast<size_t>(i + 1);
    if (session.run({kParlen, "--toggle-transcription"}).first != 0 ||
        !log.wait_count("Microphone is receiving samples; recording is ready", n)) {
      std::fprintf(stderr, "dictation %d did not start\n%s", i, log.text().c_str());
      kill(parlen, SIGTERM);
      return 1;
    }
    const Snapshot rec_start = snapshot(parlen);
    const int played =
        session.run({"paplay", "--device=nullsink", (session.root() / "speech.wav").string()}).first;
    const Window recording = window_between(rec_start, snapshot(parlen), parlen);

    // The second toggle runs beside a watch of the log, which stamps each step of the stop as
    // it is written: the toggle handed over, the samples out of the recorder, the transcript,
    // the history row.
    const size_t log_mark = log.size();
    const auto stopped = Clock::now();
    std::thread toggle([&] { session.run({kParlen, "--toggle-transcription"}); });
    const std::vector<std::string> steps = {"[parlen_app_lib::actions] TranscribeAction::stop called",
                                            "Recording stopped and samples retrieved",
                                            "[parlen_app_lib::actions] Transcription completed in ",
                                            "Saved history entry with id " + std::to_string(n)};
    std::vector<double> at_ms(steps.size(), -1);
    const auto give_up = stopped + std::chrono::seconds(120);
    while (at_ms.back() < 0 && Clock::now() < give_up) {
      const std::string& all = log.poll();
      for (size_t k = 0; k < steps.size(); ++k)
        if (at_ms[k] < 0 && all.find(steps[k], log_mark) != std::string::npos)
          at_ms[k] = std::chrono::duration<double, std::milli>(Clock::now() - stopped).count();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    toggle.join();
    if (played != 0 || at_ms.back() < 0) {
      std::fprintf(stderr, "dictation %d was not stored (paplay %d)\n%s", i, played, log.text().c_str());
      kill(parlen, SIGTERM);
      return 1;
    }
    const double row_ms = at_ms.back();
    const std::string app_threads = thread_choice(log.last_line("whisper run: ", log_mark));
    // The application's own model run ("Transcription completed in 1.23s for ...").
    const std::string completed =
        log.last_line("[parlen_app_lib::managers::transcription] Transcription completed in ", log_mark);
    const size_t in = completed.find("completed in ");
    const double app_run_ms = in == std::string::npos ? -1 : 1000.0 * std::atof(completed.c_str() + in + 13);
    const std::vector<DecodeCounts> app_counts = decode_counts(log.text().substr(log_mark));
    const DecodeCounts app = app_counts.empty() ? DecodeCounts{} : app_counts.back();
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the paste and the overlay's hide

    // The same saved recording through the headless command, several runs of one process: each
    // run samples its fallback with a seed of its own, so their decoding counts differ.
    const fs::path recording_file = newest_recording(data / "recordings");
    const auto headless_start = Clock::now();
    const auto [status, out] = session.run(
        {kParlen, "--transcribe-file", recording_file.string(), "--model", "tiny-whisper", "--json",
         "--repeat", std::to_string(kHeadlessRuns)},
        {{"PARLEN_DISABLE_UPDATER", "1"}, {"PARLEN_LOG", "debug"}, {"TRANSCRIBE_PERF_DEBUG", "1"}});
    const double whole_ms = std::chrono::duration<double, std::milli>(Clock::now() - headless_start).count();
    std::vector<double> run_ms;
    try {
      const nlohmann::json report = nlohmann::json::parse(out);
      for (const auto& ms : report.at("transcribe_ms")) run_ms.push_back(ms.get<double>());
    } catch (const std::exception&) {
    }
    // The headless run's console log is its standard error, the newest "runN.err".
    fs::path newest;
    fs::file_time_type when{};
    for (const auto& entry : fs::directory_iterator(session.root()))
      if (entry.path().extension() == ".err" && entry.path().filename().string().rfind("run", 0) == 0 &&
          (newest.empty() || entry.last_write_time() > when)) {
        newest = entry.path();
        when = entry.last_write_time();
      }
    const std::string err = read_file(newest);
    const std::vector<DecodeCounts> headless_counts = decode_counts(err);
    if (status != 0 || run_ms.empty() || headless_counts.size() != run_ms.size() || app.steps == 0) {
      std::fprintf(stderr, "the headless run failed (%d, %zu runs, %zu counted, app steps %d): %s\n", status,
                   run_ms.size(), headless_counts.size(), app.steps, out.c_str());
      kill(parlen, SIGTERM);
      return 1;
    }
    std::string headless_threads = "(not logged)";
    if (const size_t at = err.rfind("whisper run: "); at != std::string::npos)
      headless_threads = err.substr(at + 13, err.find('\n', at) - at - 13);
    std::vector<double> like, per_step;
    std::string runs_text;
    for (size_t r = 0; r < run_ms.size(); ++r) {
      like.push_back(time_for(run_ms[r], headless_counts[r], app));
      per_step.push_back(headless_counts[r].step_avg());
      char part[96];
      std::snprintf(part, sizeof part, "%s%.0f ms (%d windows, %d steps)", r ? ", " : "", run_ms[r],
                    headless_counts[r].encoders, headless_counts[r].steps);
      runs_text += part;
    }
    const double headless_like = median(like);
    std::printf(
        "dictation %d%s: recording %.1f s, app and web processes %.1f%% of a core (parlen %.1f%%)\n"
        "  stop to history row %.0f ms: toggle handed over %.0f, samples out %.0f, transcript %.0f, row "
        "%.0f; the "
        "app's model run %.0f ms (%d windows, %d steps, %.2f ms a step)\n"
        "  headless runs of the saved recording: %s; %.2f ms a step; at the app's windows and steps %.0f ms "
        "(whole process %.0f ms): ratio %.2f\n"
        "  threads: app %s; headless %s\n  recording %s\n",
        i, i == 0 ? " (loads the model, not counted)" : "", recording.seconds, 100 * recording.tree,
        100 * recording.parlen, row_ms, at_ms[0], at_ms[1], at_ms[2], at_ms[3], app_run_ms, app.encoders,
        app.steps, app.step_avg(), runs_text.c_str(), median(per_step), headless_like, whole_ms,
        row_ms / headless_like, app_threads.c_str(), headless_threads.c_str(), recording.detail.c_str());
    std::fflush(stdout);
    if (i == 0) continue;
    figures["recording tree"].push_back(recording.tree);
    figures["recording parlen"].push_back(recording.parlen);
    figures["stop to row"].push_back(row_ms);
    figures["toggle"].push_back(at_ms[0]);
    figures["samples"].push_back(at_ms[1] - at_ms[0]);
    figures["transcript"].push_back(at_ms[2] - at_ms[1]);
    figures["row"].push_back(at_ms[3] - at_ms[2]);
    figures["app run"].push_back(app_run_ms);
    figures["app step"].push_back(app.step_avg());
    figures["headless like"].push_back(headless_like);
    figures["headless step"].push_back(median(per_step));
    figures["ratio"].push_back(row_ms / headless_like);
    figures["headless median"].push_back(median(run_ms));
    figures["raw ratio"].push_back(row_ms / median(run_ms));
  }
  kill(parlen, SIGTERM);
  waitpid(parlen, nullptr, 0);
  kill(wm, SIGTERM);
  waitpid(wm, nullptr, 0);
  if (const char* keep = std::getenv("DICTATION_BENCH_LOG")) std::ofstream(keep) << log.text();
  auto m = [&](const char* name) { return median(figures[name]); };
  std::printf(
      "median of %d dictations: recording %.1f%% of a core (parlen %.1f%%); stop to history row %.0f ms "
      "(toggle handed over %.0f, to the samples %.0f, to the transcript %.0f, to the row %.0f), the app's "
      "model run %.0f ms, %.2f ms a step; headless at the app's windows and steps %.0f ms, %.2f ms a step; "
      "ratio %.2f (to the headless runs' own median %.0f ms: %.2f)\n",
      dictations, 100 * m("recording tree"), 100 * m("recording parlen"), m("stop to row"), m("toggle"),
      m("samples"), m("transcript"), m("row"), m("app run"), m("app step"), m("headless like"),
      m("headless step"), m("ratio"), m("headless median"), m("raw ratio"));
  std::printf("load average at start: %.2f %.2f %.2f on %d cores\n", load[0], load[1], load[2], get_nprocs());
  return 0;
}
