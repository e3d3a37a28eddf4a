/*
 * Command-line requests are served here without a window: device list, model list, then
 * transcription of a WAV file. Results go to the output stream, while errors, warnings and
 * progress go to the error stream, so a script can read the results alone. transcribe_file checks
 * the recording before it loads a model, then collects timings and text in one HeadlessRunReport,
 * which the two format functions turn into text or JSON. run_headless_cli returns a status, and
 * run_headless_cli_and_exit wraps it with exception handling, model unloading and the process
 * exit.
 */
#include "src/lib/headless_cli.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <utility>
#include <vector>

#include "base/delivered_text.h"
#include "src/audio_toolkit/audio/wav_reader.h"
#include "src/lib/exit.h"
#include "src/lib/headless_progress.h"
#include "src/lib/wav_format.h"
#include "src/managers/model/model_list_text.h"
#include "src/managers/model/model_manager.h"
#include "src/managers/transcription/transcription_manager.h"
#include "src/settings/settings_store.h"
#include "src/speech_binding/transcribe_binding.h"

namespace parlen {

namespace {

// The audio length in transcribe_file divides by the same rate, written there as 16000.0; the two
// must change together.
constexpr uint32_t kExpectedRate = 16000;

// Writing by length keeps text with a zero byte whole, and a percent sign in it is not read as a
// format.
void put(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
}

// Fractions are cut off, so 1.9 ms counts as 1. The negative case returns early because the
// unsigned cast would turn it into a huge number.
uint64_t ms_since(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (elapsed.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// JSON has no form for NaN or infinity, so these become null.
nlohmann::json finite_or_null(double value) {
  return std::isfinite(value) ? nlohmann::json(value) : nlohmann::json(nullptr);
}

// Model list; false when its JSON form could not be written.
bool print_model_list(AppHandle& app, const CliArgs& args, const HeadlessStreams& io) {
  std::vector<ModelInfo> models;
  // Without a manager the list stays empty and the call still succeeds.
  if (auto manager = app.try_state<ModelManager>()) models = manager->get_available_models();
  if (!args.json) {
    put(io.out, format_model_list_text(models));
    return true;
  }
  std::string text;
  // The JSON is built in full before anything is printed, so a failure leaves the output stream
  // without a partial list.
  try {
    text = format_model_list_json(models);
  } catch (const std::exception& e) {
    put(io.err, fmt::format("error: failed to serialize models: {}\n", e.what()));
    return false;
  }
  put(io.out, text);
  return true;
}

// The caller must have checked that transcribe_file is set. Problems with the file, its format or
// the model choice return kHeadlessBadInput; a failed load or transcription returns
// kHeadlessFailure.
int transcribe_file(AppHandle& app, const CliArgs& args, const HeadlessStreams& io) {
  const std::filesystem::path& path = *args.transcribe_file;
  auto format = read_wav_format(path);
  if (!format.ok()) {
    put(io.err, fmt::format("error: cannot open {}: {}\n", path.string(), format.error()));
    return kHeadlessBadInput;
  }
  const WavFormat& wav = format.value();
  // Nothing is resampled or mixed down here, so a 44.1 kHz or stereo file is refused.
  if (wav.sample_rate != kExpectedRate || wav.channels != 1 || wav.bits_per_sample != 16 || wav.is_float) {
    put(io.err,
        fmt::format("error: expected 16 kHz mono 16-bit PCM WAV, got {} Hz / {} ch / {}-bit {}\n",
                    wav.sample_rate, wav.channels, wav.bits_per_sample, wav.is_float ? "Float" : "Int"));
    return kHeadlessBadInput;
  }
  auto samples = read_wav_samples(path);
  if (!samples.ok()) {
    put(io.err, fmt::format("error: failed to read {}: {}\n", path.string(), samples.error()));
    return kHeadlessBadInput;
  }
  if (samples.value().empty()) {
    put(io.err, fmt::format("error: failed to read {}: no samples\n", path.string()));
    return kHeadlessBadInput;
  }

  HeadlessRunReport report;
  // 80000 samples give 5.0 seconds. This must be taken before the last run moves the samples away.
  report.audio_secs = static_cast<double>(samples.value().size()) / 16000.0;
  // --model wins over the stored selection; an empty name from either is refused below.
  report.model = args.model ? *args.model : load_stored_settings(app).selected_model;
  if (report.model.empty()) {
    put(io.err, "error: no model selected (pass --model or pick one in the app)\n");
    return kHeadlessBadInput;
  }
  // This is only the label for the report; load_model receives the index itself.
  report.requested_device = args.device_index ? fmt::format("index {}", *args.device_index) : "settings";

  auto manager = app.try_state<TranscriptionManager>();
  if (!manager) {
    put(io.err,
        fmt::format("error: load_model('{}') failed: {}\n", report.model, "no transcription manager"));
    return kHeadlessFailure;
  }
  const auto load_start = std::chrono::steady_clock::now();
  if (auto loaded = manager->load_model(report.model, args.device_index); !loaded.ok()) {
    put(io.err, fmt::format("error: load_model('{}') failed: {}\n", report.model, loaded.error()));
    return kHeadlessFailure;
  }
  report.load_ms = ms_since(load_start);
  report.bound_backend = manager->loaded_backend_name();

  // A missing or zero repeat count means one run, so the timing list is never empty when its
  // minimum is taken.
  const uint64_t runs = args.repeat && *args.repeat >= 1 ? *args.repeat : 1;
  for (uint64_t run = 1; run <= runs; ++run) {
    // The idle watcher may have unloaded the model between runs.
    if (!manager->has_engine() && manager->engine_holder_token() == 0) {
      // The reload happens before the run's clock starts and is not added to load_ms, so it
      // appears in no reported time.
      if (auto reloaded = manager->load_model(report.model, args.device_index); !reloaded.ok()) {
        put(io.err, fmt::format("error: reload before run {} failed: {}\n", run, reloaded.error()));
        return kHeadlessFailure;
      }
    }
    ProgressLines progress(io.err);
    const auto start = std::chrono::steady_clock::now();
    // The last run takes the recording itself: a copy would double what a long one holds.
    std::vector<float> recording = run == runs ? std::move(samples.value()) : samples.value();
    auto text = manager->transcribe(
        std::move(recording),
        [&progress](int64_t processed_ms, int64_t total_ms) { progress.report(processed_ms, total_ms); });
    // Measured before the result is checked or printed, so only the transcription counts.
    const uint64_t took = ms_since(start);
    // One failed run ends the command without a report, even if earlier runs succeeded.
    if (!text.ok()) {
      put(io.err, fmt::format("error: transcribe failed: {}\n", text.error()));
      return kHeadlessFailure;
    }
    // The text is printed and the run succeeds; the warning says it may end early.
    if (text->cut_warning) put(io.err, fmt::format("warning: {}\n", *text->cut_warning));
    // Printed to a terminal: no escape sequence of a crafted vocabulary reaches it.
    report.text = deliverable_text(text->text);
    // Every run's time is kept, while the text is that of the last run.
    report.transcribe_ms.push_back(took);
  }
  report.best_ms = *std::min_element(report.transcribe_ms.begin(), report.transcribe_ms.end());
  // This is audio time over processing time, so higher is faster: 10 s of audio in 500 ms gives
  // 20. A best time of 0 ms gives 0.0 instead of a division by zero.
  report.rtf = report.best_ms == 0 ? 0.0 : report.audio_secs / (static_cast<double>(report.best_ms) / 1000.0);
  put(io.out, args.json ? format_run_report_json(report) : format_run_report_text(report));
  return kHeadlessOk;
}

}  // namespace

std::string format_device_list(const std::vector<DeviceInfo>& devices) {
  if (devices.empty()) return fmt::format("No {} compute devices registered.\n", kSpeechLibraryDisplayName);
  std::string text = fmt::format("{} compute devices:\n", kSpeechLibraryDisplayName);
  for (const auto& device : devices) {
    // A device without an index is still listed, with "-" in its place.
    const std::string index = device.index ? std::to_string(*device.index) : "-";
    const std::string& name = device.description.empty() ? device.name : device.description;
    // The division turns bytes into binary megabytes: 8589934592 becomes 8192.
    text += fmt::format("  index={} kind={} name={} vram={}MB\n", index, device.backend, name,
                        device.memory_total / 1048576);
  }
  return text;
}

std::string format_run_report_text(const HeadlessRunReport& r) {
  return fmt::format(
      "model={} device={} backend={} audio={:.2f}s load={}ms best={}ms rtf={:.2f}x\ntext: {}\n", r.model,
      r.requested_device, r.bound_backend.value_or("?"), r.audio_secs, r.load_ms, r.best_ms, r.rtf, r.text);
}

std::string format_run_report_json(const HeadlessRunReport& r) {
  // nlohmann::json keeps object members sorted by name, which is the order wanted here.
  nlohmann::json record;
  record["audio_secs"] = finite_or_null(r.audio_secs);
  record["best_ms"] = r.best_ms;
  record["bound_backend"] = r.bound_backend ? nlohmann::json(*r.bound_backend) : nlohmann::json(nullptr);
  record["load_ms"] = r.load_ms;
  record["model"] = r.model;
  record["requested_device"] = r.requested_device;
  record["rtf"] = finite_or_null(r.rtf);
  record["text"] = r.text;
  record["transcribe_ms"] = r.transcribe_ms;
  // The record is a single line. Invalid UTF-8 is replaced with U+FFFD, where the default handler
  // would throw.
  return record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// Listings can be combined with a transcription, which then runs last; without a file, the device
// list ends the call before the model list is reached.
int run_headless_cli(AppHandle& app, const CliArgs& args, HeadlessStreams streams) {
  if (args.list_devices) {
    put(streams.out, format_device_list(list_transcribe_devices()));
    if (!args.transcribe_file) return kHeadlessOk;
  }
  if (args.list_models) {
    if (!print_model_list(app, args, streams)) return kHeadlessFailure;
    if (!args.transcribe_file) return kHeadlessOk;
  }
  if (args.transcribe_file) return transcribe_file(app, args, streams);
  return kHeadlessOk;
}

void run_headless_cli_and_exit(AppHandle& app, const CliArgs& args) {
  // Starting from failure means that an exception leaves the right status behind.
  int status = kHeadlessFailure;
  try {
    status = run_headless_cli(app, args);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
  }
  // exit_process does not return, so the model is unloaded first, after an exception as well.
  if (auto manager = app.try_state<TranscriptionManager>()) manager->unload_model();
  exit_process(status);
}

}  // namespace parlen
