/*
 * Checks the model catalog at two levels. The bundled document is compared with exact totals,
 * names, ranks and serialized output, so a change to that document needs matching changes here.
 * The reader is then tested on small documents built in place, which go through parse_catalog_text
 * and build_catalog_model_infos, and from there to per-file records through to_model_info. These
 * cases fix the defaults for absent keys and the inputs that must be refused.
 */
#include "src/catalog/catalog.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace parlen {
namespace {

constexpr const char* kRepoPrefix = "quiro-computer/";

// Cuts the prefix and the "-gguf" ending off by length without looking at them, so the id must
// have both. An id ending in "canary-180m-flash-gguf" gives "canary-180m-flash". The prefix itself
// is checked for each model in the counts test.
std::string slug_of(const CatalogModel& m) {
  std::string slug = m.id.substr(std::string(kRepoPrefix).size());
  return slug.substr(0, slug.size() - std::string("-gguf").size());
}

TEST(BundledCatalogTest, CountsOfTheShippedDocument) {
  const ModelCatalog& c = embedded_catalog();
  EXPECT_EQ(c.mirrors.size(), 1u);
  // rfind with position 0 can match only at the start, which makes this a "starts with" test.
  EXPECT_EQ(c.mirrors[0].rfind("https://", 0), 0u);
  EXPECT_NE(c.mirrors[0].back(), '/');
  // A fatal check: the totals below mean little once the number of models is off.
  ASSERT_EQ(c.models.size(), 69u);

  size_t files = 0, streaming = 0, translate = 0, detect = 0, multilingual = 0;
  std::map<std::string, int> quants, defaults, architectures;
  std::set<std::string> codes;
  for (const auto& m : c.models) {
    files += m.files.size();
    for (const auto& f : m.files) ++quants[f.quant];
    // A model without a default quantisation would be counted under the empty key and break the
    // comparison of the map. The same holds for the architecture.
    ++defaults[m.default_quant.value_or("")];
    ++architectures[m.architecture.value_or("")];
    // Each flag adds 0 or 1, so the sums count the models that have the capability.
    streaming += m.capabilities.streaming;
    translate += m.capabilities.translate;
    detect += m.capabilities.lang_detect;
    multilingual += m.languages.size() > 1;
    // The set merges codes shared by several models. The total is therefore of distinct codes, not
    // of model and language pairs.
    codes.insert(m.languages.begin(), m.languages.end());
    EXPECT_EQ(m.id.rfind(kRepoPrefix, 0), 0u) << m.id;
  }
  EXPECT_EQ(files, 367u);
  // The counts add up to the 367 files: 3 * 53 + 2 * 70 + 52 + 16. With 70 Q8_0 files for 69
  // models, at least one model has two of them, as the multitalker test below shows.
  EXPECT_EQ(quants, (std::map<std::string, int>{{"Q4_K_M", 53},
                                                {"Q5_K_M", 53},
                                                {"Q6_K", 53},
                                                {"Q8_0", 70},
                                                {"F16", 70},
                                                {"F32", 52},
                                                {"BF16", 16}}));
  // 22 + 47 = 69, so each model names a default.
  EXPECT_EQ(defaults, (std::map<std::string, int>{{"Q5_K_M", 22}, {"Q8_0", 47}}));
  // These add up to 69 as well. A new model changes this map, the total above and perhaps the
  // quantisation counts.
  EXPECT_EQ(architectures, (std::map<std::string, int>{{"parakeet", 14},
                                                       {"moonshine", 14},
                                                       {"whisper", 13},
                                                       {"canary", 4},
                                                       {"gigaam", 4},
                                                       {"granite_speech", 3},
                                                       {"moonshine_streaming", 3},
                                                       {"cohere_asr", 2},
                                                       {"qwen3_asr", 2},
                                                       {"funasr_nano", 2},
                                                       {"voxtral", 2},
                                                       {"voxtral_realtime", 1},
                                                       {"canary_qwen", 1},
                                                       {"granite_speech_nar", 1},
                                                       {"medasr", 1},
                                                       {"moss", 1},
                                                       {"sensevoice", 1}}));
  EXPECT_EQ(streaming, 8u);
  EXPECT_EQ(translate, 16u);
  EXPECT_EQ(detect, 18u);
  EXPECT_EQ(multilingual, 31u);
  EXPECT_EQ(codes.size(), 103u);
  std::set<std::string> three_letter;
  for (const auto& code : codes) {
    EXPECT_TRUE(code.size() == 2 || code.size() == 3) << code;
    if (code.size() == 3) three_letter.insert(code);
  }
  EXPECT_EQ(three_letter, (std::set<std::string>{"fil", "haw", "yue"}));
  // Script variants of Chinese must not appear among the codes of the bundled models. The reader
  // test below shows such codes merging into "zh".
  EXPECT_FALSE(codes.count("zh-Hans") || codes.count("zh-Hant"));
}

TEST(BundledCatalogTest, ParakeetSlugsInDocumentOrder) {
  std::vector<std::string> slugs;
  for (const auto& m : embedded_catalog().models) {
    // The architecture is optional, and an empty one never equals the text, so models without it
    // are skipped. The 14 slugs match the count for this architecture above.
    if (m.architecture == "parakeet") slugs.push_back(slug_of(m));
  }
  EXPECT_EQ(slugs, (std::vector<std::string>{
                       "parakeet-unified-en-0.6b", "nemotron-3.5-asr-streaming-0.6b", "parakeet-tdt-0.6b-v3",
                       "parakeet-tdt-0.6b-v2", "nemotron-speech-streaming-en-0.6b", "parakeet-tdt_ctc-110m",
                       "multitalker-parakeet-streaming-0.6b-v1", "parakeet-ctc-0.6b", "parakeet-rnnt-0.6b",
                       "parakeet-ctc-1.1b", "parakeet-primeline", "parakeet-tdt-1.1b", "parakeet-rnnt-1.1b",
                       "parakeet-tdt_ctc-1.1b"}));
}

TEST(BundledCatalogTest, FeaturedModels) {
  struct Row {
    // Ranks start at 1 and are looked up by value, so the position of a model in the document
    // doesn't matter here.
    uint32_t rank;
    const char* slug;
    const char* name;
    const char* description;
    const char* architecture;
    bool recommended;
    uint64_t size_mb;
    // Scores are compared as their JSON text. A float32 holding 0.79 isn't equal to the double
    // 0.79, while the printed form is the same each time.
    const char* speed;
    const char* accuracy;
    size_t languages;
    bool streaming, translate, detect;
  };
  const Row rows[] = {
      {1, "parakeet-unified-en-0.6b", "Parakeet Unified EN 0.6B", "Fast, accurate live English transcription",
       "parakeet", true, 697, "0.79", "0.9", 1, true, false, false},
      {2, "nemotron-3.5-asr-streaming-0.6b", "Nemotron Streaming 3.5",
       "Live multilingual transcription across 28 languages", "parakeet", true, 716, "0.84", "0.82", 28, true,
       false, true},
      {3, "canary-180m-flash", "Canary 180M Flash", "Tiny and instant, runs well on any hardware", "canary",
       true, 208, "0.98", "0.88", 4, false, true, false},
      {4, "cohere-transcribe-03-2026", "Cohere Transcribe", "Highest accuracy, 14 languages, slower",
       "cohere_asr", true, 1688, "0.63", "0.92", 14, false, false, false},
      {5, "whisper-medium", "Whisper Medium", "Broadest language, but may run a bit slow", "whisper", true,
       793, "0.42", "0.84", 99, false, true, true},
      {6, "Voxtral-Mini-4B-Realtime-2602", "Voxtral Mini 4B Realtime",
       "Live multilingual, excellent on powerful machines", "voxtral_realtime", false, 3129, "0.11", "0.87",
       13, true, false, true},
      {7, "parakeet-tdt-0.6b-v3", "Parakeet TDT 0.6B v3", "Fast and accurate. Supports 25 European languages",
       "parakeet", false, 705, "0.79", "0.88", 25, false, false, true},
      {8, "parakeet-tdt-0.6b-v2", "Parakeet TDT 0.6B v2", "English only. The best model for English speakers",
       "parakeet", false, 695, "0.85", "0.89", 1, false, false, false},
      {9, "Qwen3-ASR-0.6B", "Qwen3-ASR 0.6B", "Excellent multilingual model", "qwen3_asr", false, 811, "0.63",
       "0.87", 30, false, false, true},
      {10, "Fun-ASR-MLT-Nano-2512", "Fun-ASR Nano Multilingual", "A tiny multilingual model", "funasr_nano",
       false, 849, "0.68", "0.89", 31, false, false, false},
  };
  size_t ranked = 0;
  for (const auto& info : catalog_model_infos()) ranked += info.recommended_rank.has_value();
  // Ten ranked models, and the loop below finds one for each rank from 1 to 10, so no rank is used
  // twice.
  EXPECT_EQ(ranked, 10u);
  for (const auto& row : rows) {
    // The pointer is kept after the search loop ends, so catalog_model_infos() has to return a
    // reference to storage that stays in place.
    const CatalogModelInfo* found = nullptr;
    for (const auto& info : catalog_model_infos()) {
      if (info.recommended_rank == row.rank) found = &info;
    }
    ASSERT_NE(found, nullptr) << row.rank;
    // The default file gives the plain name, the recommendation and the rank. The empty braces
    // stand for a default file state, which these checks don't depend on.
    const ModelInfo m = found->to_model_info(found->default_file(), {});
    const std::string repo = std::string(kRepoPrefix) + row.slug + "-gguf";
    // std::get throws if the source is of another kind, which also fails the test.
    EXPECT_EQ(std::get<HuggingFaceSource>(m.source).repo_id, repo);
    EXPECT_EQ(m.name, row.name);
    EXPECT_EQ(m.description, row.description);
    EXPECT_EQ(found->metadata.architecture, row.architecture);
    // Recommended and ranked are separate properties: ranks 1 to 5 are recommended, 6 to 10 are
    // not.
    EXPECT_EQ(m.is_recommended, row.recommended) << row.slug;
    EXPECT_EQ(m.size_mb, row.size_mb) << row.slug;
    EXPECT_EQ(float32_json_text(m.speed_score), row.speed) << row.slug;
    EXPECT_EQ(float32_json_text(m.accuracy_score), row.accuracy) << row.slug;
    EXPECT_EQ(m.supported_languages.size(), row.languages) << row.slug;
    EXPECT_EQ(m.supports_streaming, row.streaming) << row.slug;
    EXPECT_EQ(m.supports_translation, row.translate) << row.slug;
    EXPECT_EQ(m.supports_language_detection, row.detect) << row.slug;
    // The rank is found by the full id, including the file name, and not by the repository alone.
    EXPECT_EQ(catalog_rank_of(m.id), row.rank);
  }
}

TEST(BundledCatalogTest, FirstModelRecordByteForByte) {
  const CatalogModelInfo& first = catalog_model_infos().front();
  const ModelInfo m = first.to_model_info(first.default_file(), ModelFileState{0, false, false});
  // The adjacent literals join into one line without spaces. Key order, number format and the
  // nested source object are all part of the comparison, so adding, renaming or moving a field
  // fails here. Language selection is false because the model has a single language.
  EXPECT_EQ(
      model_info_json_text(m),
      R"({"id":"quiro-computer/parakeet-unified-en-0.6b-gguf/parakeet-unified-en-0.6b-Q8_0.gguf",)"
      R"("name":"Parakeet Unified EN 0.6B","description":"Fast, accurate live English transcription",)"
      R"("filename":"parakeet-unified-en-0.6b-Q8_0.gguf",)"
      R"("source":{"HuggingFace":{"repo_id":"quiro-computer/parakeet-unified-en-0.6b-gguf","revision":"main"}},)"
      R"("size_mb":697,"is_downloaded":false,"is_downloading":false,"partial_size":0,"is_directory":false,)"
      R"("engine_type":"SpeechLibrary","accuracy_score":0.9,"speed_score":0.79,"supports_translation":false,)"
      R"("is_recommended":true,"supported_languages":["en"],"supports_language_selection":false,)"
      R"("is_custom":false,"supports_streaming":true,"supports_language_detection":false})");
}

TEST(BundledCatalogTest, OtherQuantisationOfTheFirstModel) {
  const CatalogModelInfo& first = catalog_model_infos().front();
  // Relies on the first file listed not being the default one. The fatal check on the next line
  // stops the test if the order in the document changes.
  const QuantFile q4 = first.files.front();
  ASSERT_EQ(q4.quant, "Q4_K_M");
  const ModelInfo m = first.to_model_info(q4, ModelFileState{5, true, false});
  EXPECT_EQ(m.id, "quiro-computer/parakeet-unified-en-0.6b-gguf/parakeet-unified-en-0.6b-Q4_K_M.gguf");
  // A file other than the default gets its quantisation in the name and loses both the
  // recommendation and the rank, though the model itself has rank 1.
  EXPECT_EQ(m.name, "Parakeet Unified EN 0.6B (Q4_K_M)");
  EXPECT_EQ(m.size_mb, 455u);
  EXPECT_FALSE(m.is_recommended);
  EXPECT_TRUE(m.is_downloaded);
  EXPECT_EQ(m.partial_size, 5u);
  // The largest 32-bit value stands for "no rank". An ascending sort puts such models after those
  // ranked lower. Ids not in the catalog get the same value.
  EXPECT_EQ(catalog_rank_of(m.id), 4294967295u);
  EXPECT_EQ(catalog_rank_of("small"), 4294967295u);
}

TEST(BundledCatalogTest, MultitalkerDefaultsToTheFirstQ8File) {
  const std::string repo = "quiro-computer/multitalker-parakeet-streaming-0.6b-v1-gguf";
  const CatalogModelInfo* info = nullptr;
  for (const auto& i : catalog_model_infos()) {
    if (std::get<HuggingFaceSource>(i.source).repo_id == repo) info = &i;
  }
  ASSERT_NE(info, nullptr);
  ASSERT_EQ(info->files.size(), 12u);
  // Two files of this model are Q8_0, so the quantisation alone doesn't identify the default: the
  // first match in file order does.
  EXPECT_EQ(info->default_file()->filename, "multitalker-parakeet-streaming-0.6b-v1-Q8_0.gguf");
  const std::string bundle = "bundle/multitalker-parakeet-streaming-0.6b-v1-Q8_0.gguf";
  // Has the same quantisation as the default but another file name, so it counts as non-default. A
  // true result also means that the file is in the catalog, since unknown names give false.
  EXPECT_TRUE(is_non_default_catalog_quant(repo, bundle));
  for (const auto& f : info->files) {
    if (f.filename != bundle) continue;
    const ModelInfo m = info->to_model_info(f, {});
    EXPECT_EQ(m.name, "Multitalker Parakeet Streaming 0.6B (Q8_0)");
    EXPECT_FALSE(m.is_recommended);
  }
}

TEST(BundledCatalogTest, NonDefaultQuantTest) {
  const std::string repo = "quiro-computer/parakeet-unified-en-0.6b-gguf";
  EXPECT_TRUE(is_non_default_catalog_quant(repo, "parakeet-unified-en-0.6b-Q4_K_M.gguf"));
  EXPECT_FALSE(is_non_default_catalog_quant(repo, "parakeet-unified-en-0.6b-Q8_0.gguf"));
  // False doesn't mean "is the default": an unknown file or repository gives false too.
  EXPECT_FALSE(is_non_default_catalog_quant(repo, "unknown.gguf"));
  EXPECT_FALSE(is_non_default_catalog_quant("acme/other", "parakeet-unified-en-0.6b-Q4_K_M.gguf"));
}

TEST(BundledCatalogTest, NoMirrorCandidateWithoutRevisionAndDigest) {
  // The catalog does list a mirror, yet this model gets no candidate from it. An unknown id gives
  // an empty result as well, not an error.
  EXPECT_TRUE(catalog_mirror_candidates(catalog_model_infos().front().id).empty());
  EXPECT_TRUE(catalog_mirror_candidates("small").empty());
}

// A small document with one model; `model_extra` is spliced into the model object.
std::string document(
    const std::string& model_extra,
    const std::string& files =
        R"([{"filename":"a-Q8_0.gguf","quant":"Q8_0","size_bytes":1048576},{"filename":"a-F16.gguf","quant":"F16","size_bytes":2097152,"sha256":null}])") {
  // The extra text goes straight after the files array, so it must be empty or begin with a comma.
  // Passing a key that is already present, such as "name", produces a duplicate on purpose.
  return R"({"catalog_version":2,"mirrors":["https://m.test/"],"models":[{"id":"org/a","name":"A","description":"d","languages":["zh-Hans","zh-Hant","en"],"capabilities":{"streaming":false,"translate":true,"lang_detect":false,"timestamps":"word"},"files":)" +
         files + model_extra + "}]}";
}

TEST(CatalogReaderTest, OptionalKeysAndDefaults) {
  // These optional keys must behave the same whether they are absent or null.
  for (const char* extra : {"", R"(,"revision":null,"default_quant":null,"speed_score":null)"}) {
    auto parsed = parse_catalog_text(document(extra));
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    const auto infos = build_catalog_model_infos(*parsed);
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(std::get<HuggingFaceSource>(infos[0].source).revision, "main");
    // The id is the model id, a slash and the name of the default file.
    EXPECT_EQ(infos[0].id, "org/a/a-Q8_0.gguf");
    EXPECT_EQ(infos[0].speed_score, 0.0f);
    EXPECT_FALSE(infos[0].recommended);
    const ModelInfo m = infos[0].to_model_info(infos[0].default_file(), {});
    // Both Chinese script codes become "zh", which is kept once, at the place of the first. Two
    // languages remain, so selection is offered.
    EXPECT_EQ(m.supported_languages, (std::vector<std::string>{"zh", "en"}));
    EXPECT_TRUE(m.supports_language_selection);
    // Sizes are in units of 1048576 bytes, exactly the size of the default file.
    EXPECT_EQ(m.size_mb, 1u);
  }
}

TEST(CatalogReaderTest, DefaultQuantNamingNoFileFallsBackToTheFirst) {
  auto parsed =
      parse_catalog_text(document(R"(,"default_quant":"Q2_K","accuracy_score":100,"speed_score":42.5)"));
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  const auto infos = build_catalog_model_infos(*parsed);
  EXPECT_EQ(infos[0].default_file()->filename, "a-Q8_0.gguf");
  // Scores are divided by 100: 100 gives 1.0 and 42.5 gives 0.425.
  EXPECT_EQ(infos[0].accuracy_score, 1.0f);
  EXPECT_EQ(float32_json_text(infos[0].speed_score), "0.425");
}

TEST(CatalogReaderTest, ModelWithoutFiles) {
  auto parsed = parse_catalog_text(document("", "[]"));
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  const auto infos = build_catalog_model_infos(*parsed);
  // With no default file the name part is empty and the id ends in the slash. Such a model is
  // still listed, and callers must check default_file() before using it.
  EXPECT_EQ(infos[0].id, "org/a/");
  EXPECT_FALSE(infos[0].default_file().has_value());
  const ModelInfo m = infos[0].to_model_info(std::nullopt, {});
  EXPECT_EQ(m.id, "org/a/");
  EXPECT_EQ(m.filename, "");
  EXPECT_EQ(m.size_mb, 0u);
}

TEST(CatalogReaderTest, UnknownKeysAreSkippedEvenWhenRepeated) {
  auto parsed =
      parse_catalog_text(document(R"(,"slug":"a","slug":"b","extra":{"id":1,"id":2},"family":[1,2])"));
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  // The mirror keeps its trailing slash, so the parser hands the text on as written.
  EXPECT_EQ(parsed->mirrors, std::vector<std::string>{"https://m.test/"});
}

TEST(CatalogReaderTest, RankTableKeepsOnlyRankedRecords) {
  auto parsed = parse_catalog_text(document(R"(,"recommended":true,"recommended_rank":4294967295)"));
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  const auto ranks = build_catalog_rank_map(build_catalog_model_infos(*parsed));
  // 4294967295 is the highest rank a 32-bit field can hold, and at() throws if the record is
  // absent. One more is refused in the schema test below.
  EXPECT_EQ(ranks.at("org/a/a-Q8_0.gguf"), 4294967295u);
}

TEST(CatalogReaderTest, SchemaViolationsFail) {
  struct Case {
    const char* name;
    std::string text;
  };
  // Repeating a key that is read fails, while repeating an unknown one does not. Null is refused
  // for "recommended" and "mirrors", although other optional keys accept it. The second case
  // inserts another "streaming" in front of "lang_detect" by replacing zero characters at that
  // position.
  const std::vector<Case> cases = {
      {"duplicate read key", document(R"(,"name":"B")")},
      {"duplicate capability",
       document("").replace(document("").find("\"lang_detect\""), 0, R"("streaming":true,)")},
      {"missing name",
       R"({"models":[{"id":"x","description":"d","languages":[],"capabilities":{"streaming":false,"translate":false,"lang_detect":false},"files":[]}]})"},
      {"missing models", R"({"mirrors":[]})"},
      {"rank above 32 bits", document(R"(,"recommended_rank":4294967296)")},
      {"negative size", document("", R"([{"filename":"a","quant":"Q8_0","size_bytes":-1}])")},
      {"fractional size", document("", R"([{"filename":"a","quant":"Q8_0","size_bytes":1.5}])")},
      {"score as text", document(R"(,"speed_score":"fast")")},
      {"recommended null", document(R"(,"recommended":null)")},
      {"mirrors null", R"({"mirrors":null,"models":[]})"},
      {"text after the document", document("") + " x"},
      {"malformed JSON", R"({"models":[)"},
      {"top level array", "[]"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(parse_catalog_text(c.text).ok()) << c.name;
  }
  // The counterpart to the failures: "mirrors" may be absent, the model list may be empty and
  // whitespace may follow the document.
  EXPECT_TRUE(parse_catalog_text(R"({"models":[]} )").ok());
}

}  // namespace
}  // namespace parlen
