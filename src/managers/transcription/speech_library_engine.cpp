#include "src/managers/transcription/speech_library_engine.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdint>
#include <optional>

#include "src/managers/model/gguf_metadata.h"
#include "src/managers/transcription/device_selection.h"
#include "src/managers/transcription/language.h"
#include "src/managers/transcription/log_target.h"
#include "src/managers/transcription/long_audio.h"
#include "src/settings/settings_store.h"
#include "src/utils/log.h"

namespace parlen {

namespace {
constexpr uint32_t kInitialPromptFeature = 0;
constexpr size_t kSampleRate = 16000;
constexpr size_t kSamplesPerMs = kSampleRate / 1000;
// Windows beyond a day are as good as none; the bound keeps the sample count in range.
constexpr uint64_t kMaxWindowMs = 24ull * 3600 * 1000;
// A piece the model refuses is cut down to pieces of this many samples (2 s), no shorter.
constexpr size_t kSmallestRefusedPiece = 2 * kSampleRate;

// Whether the model refused a piece for its length: its graph is beyond the memory the run may
// use (status 7) or its input beyond what the model holds (status 17). Both ask for shorter
// pieces.
bool refused_as_too_long(const TranscribeError& error) {
  return error.kind() == TranscribeError::Kind::OutOfMemory ||
         error.kind() == TranscribeError::Kind::InputTooLong;
}

// The pieces' texts in order, one space between two that are not empty.
std::string join_piece_texts(const std::vector<std::string>& texts) {
  if (texts.size() == 1) return texts.front();
  std::string joined;
  for (const std::string& text : texts) {
    const size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) continue;
    const size_t last = text.find_last_not_of(' ');
    if (!joined.empty()) joined += ' ';
    joined.append(text, first, last - first + 1);
  }
  return joined;
}
}  // namespace

std::string SpeechLibraryEngine::backend_name() const {
  return session_->model().backend_name();
}

Result<EngineRunOutput> SpeechLibraryEngine::transcribe(const std::vector<float>& samples,
                                                        const EngineRunRequest& request) {
  const TranscribeModel& model = session_->model();
  const ModelCapabilities caps = model.capabilities();
  const std::string arch = model.arch_name();

  EngineRunOutput out;
  out.is_whisper = arch == "whisper";
  out.model_languages = caps.languages;
  LOG_DEBUG(kTranscriptionLogTarget,
            "Parlen Speech model: arch={}, backend={}, initial prompt supported={}, translate supported={}, "
            "languages=[{}]",
            arch, model.backend_name(), model.supports(kInitialPromptFeature), caps.translate,
            fmt::join(caps.languages, ", "));

  const LanguageCode code =
      resolve_language_code(request.translate_to_english, request.intent, caps.languages, caps.translate);
  out.translated = code.target_language == std::optional<std::string>("en");
  out.handed_language = code.language;

  RunOptions options;
  options.stop = request.stop;
  options.language = code.language;
  options.target_language = code.target_language;
  options.task = code.translate ? TRANSCRIBE_TASK_TRANSLATE : TRANSCRIBE_TASK_TRANSCRIBE;
  // Whisper reads custom words best as a prompt; other models get them corrected in the text.
  if (out.is_whisper && !request.custom_words.empty()) {
    WhisperRunOptions whisper;
    whisper.initial_prompt = fmt::format("{}", fmt::join(request.custom_words, ", "));
    options.extension = std::move(whisper);
  }
  LOG_DEBUG(kTranscriptionLogTarget, "Parlen Speech run: task={}, language={}, initial prompt={}",
            code.translate ? "Translate" : "Transcribe", code.language.value_or("auto"),
            std::holds_alternative<WhisperRunOptions>(options.extension));

  const size_t window =
      caps.max_audio_ms > 0 && !out.is_whisper
          ? static_cast<size_t>(std::min<uint64_t>(caps.max_audio_ms, kMaxWindowMs) * kSamplesPerMs)
          : 0;
  const std::vector<SamplePiece> pieces = split_at_quiet_points(samples, window);
  if (pieces.size() > 1)
    LOG_INFO(
        kTranscriptionLogTarget,
        "The recording ({:.1f}s) is longer than this model takes at once ({:.1f}s); transcribing it in {} "
        "pieces cut at quiet points",
        static_cast<double>(samples.size()) / kSampleRate, static_cast<double>(caps.max_audio_ms) / 1000.0,
        pieces.size());

  const int64_t total_ms = static_cast<int64_t>(samples.size() / kSamplesPerMs);
  auto run_piece = [&](const SamplePiece& piece) {
    const int64_t begin_ms = static_cast<int64_t>(piece.begin / kSamplesPerMs);
    if (request.on_progress && piece.end - piece.begin < samples.size()) {
      // Progress inside a piece counts from where the piece starts in the recording.
      options.on_progress = [&request, begin_ms, total_ms](int64_t processed_ms, int64_t) {
        request.on_progress(std::min(begin_ms + processed_ms, total_ms), total_ms);
      };
    } else {
      options.on_progress = request.on_progress;
    }
    return session_->run(samples.data() + piece.begin, piece.end - piece.begin, options);
  };

  // A model that refuses a piece for its length says to split it: the piece is cut in two at a
  // quiet point and each half transcribed in turn, again while a half is refused. Whisper runs
  // long audio itself. The shortest refused piece is remembered: a piece as long is cut unrun.
  size_t refused_samples = SIZE_MAX;
  std::string refusal;
  std::vector<std::string> texts;
  for (const SamplePiece& whole : pieces) {
    std::vector<SamplePiece> pending{whole};  // the next piece is the last
    size_t transcribed = 0;
    auto cut_in_two = [&](const SamplePiece& piece) {
      const std::optional<size_t> cut =
          out.is_whisper ? std::nullopt : halve_at_quiet_point(samples, piece, kSmallestRefusedPiece);
      if (!cut) return false;
      pending.push_back({*cut, piece.end});
      pending.push_back({piece.begin, *cut});
      return true;
    };
    while (!pending.empty()) {
      const SamplePiece piece = pending.back();
      pending.pop_back();
      const size_t length = piece.end - piece.begin;
      if (length >= refused_samples && cut_in_two(piece)) continue;
      auto result = run_piece(piece);
      if (!result.ok()) {
        const TranscribeError& error = result.error();
        if (refused_as_too_long(error) && cut_in_two(piece)) {
          refused_samples = length;
          refusal = error.library_message().empty() ? error.to_string() : error.library_message();
          continue;
        }
        // A decode that reached the model's cap still wrote the words before it; they are the
        // user's speech and are kept, with the reason they may end early.
        if (error.kind() != TranscribeError::Kind::OutputTruncated || !error.partial())
          return make_error(error.to_string());
        texts.push_back(error.partial()->text);
        if (!out.reported_language) out.reported_language = error.partial()->language;
        if (!out.cut_short) out.cut_short = error.message();
      } else {
        texts.push_back(std::move(result.value().text));
        if (!out.reported_language) out.reported_language = std::move(result.value().language);
      }
      ++transcribed;
    }
    if (transcribed > 1)
      LOG_INFO(kTranscriptionLogTarget,
               "The model refused {:.1f}s of the recording at once ({}); transcribing it in {} pieces cut at "
               "quiet points",
               static_cast<double>(whole.end - whole.begin) / kSampleRate, refusal, transcribed);
  }
  out.text = join_piece_texts(texts);
  return out;
}

namespace {

// The family a model file declares ("general.architecture"); whisper for a file that declares
// none, as the older whisper files do.
std::string model_file_family(const std::filesystem::path& path) {
  const std::optional<GgufModelMetadata> metadata = read_gguf_metadata(path);
  if (metadata && metadata->architecture && !metadata->architecture->empty()) return *metadata->architecture;
  return "whisper";
}

}  // namespace

Result<std::unique_ptr<LoadedEngine>> build_speech_library_engine(const EngineBuildRequest& request,
                                                                  AppHandle& app) {
  const std::string& id = request.model.id;
  std::optional<DeviceInfo> device;
  BackendRequest backend = BackendRequest::Auto;
  if (request.device_index) {
    auto chosen = choose_compute_device(*request.device_index);
    if (!chosen.ok()) return std::move(chosen).take_error();
    device = std::move(chosen.value());
  } else {
    const AppSettings settings = load_stored_settings(app);
    device = resolve_stored_gpu_device(settings.transcribe_accelerator, settings.transcribe_gpu_device);
    if (settings.transcribe_accelerator == TranscribeAcceleratorSetting::Cpu) backend = BackendRequest::Cpu;
  }
  const std::string requested_device = device ? device_label(*device) : "automatic";

  auto model = TranscribeModel::load(request.path.string(), backend, device ? device->handle : nullptr);
  if (!model.ok())
    return make_error(fmt::format("Failed to load {} model {}: {}", model_file_family(request.path), id,
                                  model.error().to_string()));
  std::shared_ptr<TranscribeModel> loaded = std::move(model).value();
  const std::string bound_backend = loaded->backend_name();

  auto session = TranscribeSession::create(loaded);
  if (!session.ok())
    return make_error(
        fmt::format("Failed to create session for whisper model {}: {}", id, session.error().to_string()));

  const ModelCapabilities caps = loaded->capabilities();
  request.model_manager.update_model_capabilities(id, caps.streaming, caps.translate, caps.lang_detect,
                                                  caps.languages, request.path);

  auto bound = loaded->device_info();
  const std::string bound_device = bound.ok() ? device_label(bound.value()) : "unknown";
  LOG_INFO(kTranscriptionLogTarget,
           "Loaded whisper model '{}' (requested {}, requested device '{}', bound backend '{}', bound device "
           "'{}', "
           "supports_streaming={}, supports_translate={}, supports_language_detect={})",
           id, backend_request_name(backend), requested_device, bound_backend, bound_device, caps.streaming,
           caps.translate, caps.lang_detect);
  return std::unique_ptr<LoadedEngine>(std::make_unique<SpeechLibraryEngine>(std::move(session).value()));
}

}  // namespace parlen
