/*
 * Builds the list of models known at compile time by joining a static table with the file server's
 * address. builtin_models asks model_file_server_base for the address once per call, then copies
 * each row of kRows into a ModelInfo in table order. Rows refer to their language lists by
 * pointer, and several rows share one list. Those lists are constructed during static
 * initialisation, so builtin_models must not be called from another file's static initialiser.
 */
#include "src/managers/model/builtin_models.h"

#include "src/catalog/catalog.h"

namespace parlen {

namespace {

// Used only when the catalog lists no mirror; the catalog's first mirror is the server.
constexpr const char* kFallbackServer = "https://models.parlen.app";

// Rows fill this struct by position. The five flags stand side by side, so two swapped values
// would still compile; keep the field order and the rows in step.
struct BuiltinRow {
  const char* id;
  const char* name;
  const char* description;
  // For a directory row this is the folder's name, not the archive's: "parakeet-tdt-0.6b-v2-int8"
  // is downloaded as "/parakeet-v2-int8.tar.gz". extract_model_archive builds both its working and
  // its final folder from the file name it is given.
  const char* filename;
  // Starts with a slash, because it is appended to a base that has none at its end.
  const char* path;  // on the file server
  // Goes into the UrlSource together with the URL, so `path` and this digest have to change
  // together.
  const char* sha256;
  uint64_t size_mb;
  // Accuracy and speed are fractions where higher is better; the rows run from 0.55 to 0.9 for
  // accuracy and from 0.3 to 0.95 for speed.
  float accuracy;
  float speed;
  EngineType engine;
  // True in the rows whose `path` is a .tar.gz archive, false in those that name a single .bin
  // file.
  bool directory;
  bool translation;
  bool recommended;
  // Every row sets at least one of selection and detection. The two Canary rows have no detection,
  // so there the language has to come from a selection.
  bool language_selection;
  bool language_detection;
  // A pointer because WHISPER_LANGUAGES and EUROPEAN_LANGUAGES are defined below the table: their
  // addresses are valid here, but copying them at this point would read vectors not yet
  // constructed.
  const std::vector<std::string>* languages;
};

const std::vector<std::string> kEnglish = {"en"};
// Cantonese has its own code, "yue", beside "zh".
const std::vector<std::string> kSenseVoice = {"zh", "en", "yue", "ja", "ko"};
const std::vector<std::string> kRussian = {"ru"};
const std::vector<std::string> kCanaryFlash = {"en", "de", "es", "fr"};
const std::vector<std::string> kCohere = {"en", "fr", "de", "it", "es", "pt", "el",
                                          "nl", "pl", "zh", "ja", "ko", "vi", "ar"};

using E = EngineType;

// The flags of "small", `false, true, false, true, true`, read as: single file, translates, not
// recommended, language can be selected, language can be detected. The one recommended row is
// "parakeet-tdt-0.6b-v3".
const BuiltinRow kRows[] = {
    {"small", "Whisper Small", "Fast and fairly accurate.", "ggml-small.bin", "/ggml-small.bin",
     "1be3a9b2063867b937e64e2ec7483364a79917e157fa98c5d94b5c1fffea987b", 465, 0.6f, 0.85f, E::SpeechLibrary,
     false, true, false, true, true, &WHISPER_LANGUAGES},
    {"medium", "Whisper Medium", "Good accuracy, medium speed", "whisper-medium-q4_1.bin",
     "/whisper-medium-q4_1.bin", "79283fc1f9fe12ca3248543fbd54b73292164d8df5a16e095e2bceeaaabddf57", 469,
     0.75f, 0.6f, E::SpeechLibrary, false, true, false, true, true, &WHISPER_LANGUAGES},
    {"turbo", "Whisper Turbo", "Balanced accuracy and speed.", "ggml-large-v3-turbo.bin",
     "/ggml-large-v3-turbo.bin", "1fc70f774d38eb169993ac391eea357ef47c88757ef72ee5943879b7e8e2bc69", 1549,
     0.8f, 0.4f, E::SpeechLibrary, false, false, false, true, true, &WHISPER_LANGUAGES},
    {"large", "Whisper Large", "Good accuracy, but slow.", "ggml-large-v3-q5_0.bin",
     "/ggml-large-v3-q5_0.bin", "d75795ecff3f83b5faa89d1900604ad8c780abd5739fae406de19f23ecd98ad1", 1031,
     0.85f, 0.3f, E::SpeechLibrary, false, true, false, true, true, &WHISPER_LANGUAGES},
    {"breeze-asr", "Breeze ASR", "Optimized for Taiwanese Mandarin. Code-switching support.",
     "breeze-asr-q5_k.bin", "/breeze-asr-q5_k.bin",
     "8efbf0ce8a3f50fe332b7617da787fb81354b358c288b008d3bdef8359df64c6", 1030, 0.85f, 0.35f, E::SpeechLibrary,
     false, false, false, true, true, &WHISPER_LANGUAGES},
    {"parakeet-tdt-0.6b-v2", "Parakeet V2", "English only. The best model for English speakers.",
     "parakeet-tdt-0.6b-v2-int8", "/parakeet-v2-int8.tar.gz",
     "ac9b9429984dd565b25097337a887bb7f0f8ac393573661c651f0e7d31563991", 451, 0.85f, 0.85f, E::Parakeet, true,
     false, false, false, true, &kEnglish},
    {"parakeet-tdt-0.6b-v3", "Parakeet V3", "Fast and accurate. Supports 25 European languages.",
     "parakeet-tdt-0.6b-v3-int8", "/parakeet-v3-int8.tar.gz",
     "43d37191602727524a7d8c6da0eef11c4ba24320f5b4730f1a2497befc2efa77", 456, 0.8f, 0.85f, E::Parakeet, true,
     false, true, false, true, &EUROPEAN_LANGUAGES},
    {"moonshine-base", "Moonshine Base", "Very fast, English only. Handles accents well.", "moonshine-base",
     "/moonshine-base.tar.gz", "04bf6ab012cfceebd4ac7cf88c1b31d027bbdd3cd704649b692e2e935236b7e8", 55, 0.7f,
     0.9f, E::Moonshine, true, false, false, false, true, &kEnglish},
    {"moonshine-tiny-streaming-en", "Moonshine V2 Tiny", "Ultra-fast, English only",
     "moonshine-tiny-streaming-en", "/moonshine-tiny-streaming-en.tar.gz",
     "465addcfca9e86117415677dfdc98b21edc53537210333a3ecdb58509a80abaf", 31, 0.55f, 0.95f,
     E::MoonshineStreaming, true, false, false, false, true, &kEnglish},
    {"moonshine-small-streaming-en", "Moonshine V2 Small",
     "Fast, English only. Good balance of speed and accuracy.", "moonshine-small-streaming-en",
     "/moonshine-small-streaming-en.tar.gz",
     "dbb3e1c1832bd88a4ac712f7449a136cc2c9a18c5fe33a12ed1b7cb1cfe9cdd5", 99, 0.65f, 0.9f,
     E::MoonshineStreaming, true, false, false, false, true, &kEnglish},
    {"moonshine-medium-streaming-en", "Moonshine V2 Medium", "English only. High quality.",
     "moonshine-medium-streaming-en", "/moonshine-medium-streaming-en.tar.gz",
     "07a66f3bff1c77e75a2f637e5a263928a08baae3c29c4c053fc968a9a9373d13", 192, 0.75f, 0.8f,
     E::MoonshineStreaming, true, false, false, false, true, &kEnglish},
    {"sense-voice-int8", "SenseVoice", "Very fast. Chinese, English, Japanese, Korean, Cantonese.",
     "sense-voice-int8", "/sense-voice-int8.tar.gz",
     "171d611fe5d353a50bbb741b6f3ef42559b1565685684e9aa888ef563ba3e8a4", 152, 0.65f, 0.95f, E::SenseVoice,
     true, false, false, true, true, &kSenseVoice},
    {"gigaam-v3-e2e-ctc", "GigaAM v3", "Russian speech recognition. Fast and accurate.", "giga-am-v3-int8",
     "/giga-am-v3-int8.tar.gz", "d872462268430db140b69b72e0fc4b787b194c1dbe51b58de39444d55b6da45b", 151,
     0.85f, 0.75f, E::GigaAM, true, false, false, false, true, &kRussian},
    {"canary-180m-flash", "Canary 180M Flash",
     "Very fast. English, German, Spanish, French. Supports translation.", "canary-180m-flash",
     "/canary-180m-flash.tar.gz", "6d9cfca6118b296e196eaedc1c8fa9788305a7b0f1feafdb6dc91932ab6e53f7", 146,
     0.75f, 0.85f, E::Canary, true, true, false, true, false, &kCanaryFlash},
    {"canary-1b-v2", "Canary 1B v2", "Accurate multilingual. 25 European languages. Supports translation.",
     "canary-1b-v2", "/canary-1b-v2.tar.gz",
     "02305b2a25f9cf3e7deaffa7f94df00efa44f442cd55c101c2cb9c000f904666", 691, 0.85f, 0.7f, E::Canary, true,
     true, false, true, false, &EUROPEAN_LANGUAGES},
    {"cohere-int8", "Cohere", "A large, slower, but very accurate multilingual model.", "cohere-int8",
     "/cohere-int8.tar.gz", "ea2257d52434f3644574f187dcdcf666e302cd11b92866116ab8e14cd9c887f0", 1708, 0.9f,
     0.6f, E::Cohere, true, false, false, true, true, &kCohere},
};

}  // namespace

// The 100 codes Whisper knows, shared by the five single-file rows. They are Whisper's own codes:
// Javanese is "jw" where ISO 639-1 has "jv", and "haw" and "yue" have three letters, so a fixed
// length of two cannot be assumed.
const std::vector<std::string> WHISPER_LANGUAGES = {
    "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt",  "tr", "pl", "ca", "nl", "ar", "sv",  "it", "id",
    "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro",  "da", "hu", "ta", "no", "th", "ur",  "hr", "bg",
    "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv",  "bn", "sr", "az", "sl", "kn", "et",  "mk", "br",
    "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw",  "gl", "mr", "pa", "si", "km", "sn",  "yo", "so",
    "af", "oc", "ka", "be", "tg", "sd", "gu", "am", "yi",  "lo", "uz", "fo", "ht", "ps", "tk",  "nn", "mt",
    "sa", "lb", "my", "bo", "tl", "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su", "yue",
};

// Shared by Parakeet V3 and Canary 1B v2, so an edit changes both; their descriptions state the
// count of 25.
const std::vector<std::string> EUROPEAN_LANGUAGES = {
    "bg", "hr", "cs", "da", "nl", "en", "et", "fi", "fr", "de", "el", "hu", "it",
    "lv", "lt", "mt", "pl", "pt", "ro", "sk", "sl", "es", "sv", "ru", "uk",
};

// Returns the base without trailing slashes, since each row's path brings its own: a mirror ending
// in "/" would otherwise give "//small.bin"-like paths. The emptiness test in the loop protects
// back() when the text consists of slashes alone.
std::string model_file_server_base() {
  const auto& mirrors = embedded_catalog().mirrors;
  std::string base = mirrors.empty() ? kFallbackServer : mirrors.front();
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::vector<ModelInfo> builtin_models() {
  const std::string server = model_file_server_base();
  std::vector<ModelInfo> out;
  for (const auto& row : kRows) {
    // A field added to BuiltinRow reaches callers once it is copied here as well.
    ModelInfo m;
    m.id = row.id;
    m.name = row.name;
    m.description = row.description;
    m.filename = row.filename;
    // The base plus "/cohere-int8.tar.gz" gives the full download URL.
    m.source = UrlSource{server + row.path, std::string(row.sha256)};
    m.size_mb = row.size_mb;
    m.is_directory = row.directory;
    m.engine_type = row.engine;
    m.accuracy_score = row.accuracy;
    m.speed_score = row.speed;
    m.supports_translation = row.translation;
    m.is_recommended = row.recommended;
    m.supported_languages = *row.languages;
    m.supports_language_selection = row.language_selection;
    m.supports_language_detection = row.language_detection;
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace parlen
