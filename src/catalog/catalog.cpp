/*
 * Derives the lookup tables of the model catalog and answers questions about its files. The shared
 * values build on one another: catalog_ranks needs catalog_model_infos, which needs
 * embedded_catalog, so the first rank lookup may parse the whole document. default_file_of makes
 * the one choice of default file, and ids, display names and the non-default check all go through
 * it, so they agree. The mirror and file lookups read the parsed catalog directly instead.
 */
#include "src/catalog/catalog.h"

#include <fmt/format.h>

#include <limits>

#include "src/managers/model/languages.h"

namespace parlen {

namespace {

// The default file of a list: the first carrying `default_quant`, else the first file.
const QuantFile* default_file_of(const std::vector<QuantFile>& files,
                                 const std::optional<std::string>& default_quant) {
  if (files.empty()) return nullptr;
  if (default_quant) {
    for (const auto& f : files) {
      if (f.quant == *default_quant) return &f;
    }
  }
  return &files.front();
}

}  // namespace

std::optional<QuantFile> CatalogModelInfo::default_file() const {
  const QuantFile* f = default_file_of(files, default_quant);
  if (!f) return std::nullopt;
  return *f;
}

ModelInfo CatalogModelInfo::to_model_info(const std::optional<QuantFile>& file,
                                          const ModelFileState& state) const {
  const QuantFile* def = default_file_of(files, default_quant);
  // No file given, or a model without a file list, counts as the default. With files Q4 and Q8 and
  // default Q8, passing the Q4 file gives the name "Name (Q4)" and no recommendation, while Q8
  // keeps the plain name.
  const bool is_default = !file || files.empty() || (def && file->filename == def->filename);

  ModelInfo m;
  const auto* hf = std::get_if<HuggingFaceSource>(&source);
  // Uses the given file's own name, so two quantisations of one repository get distinct ids.
  // Without a file, the id built from the default file stands.
  m.id = (file && hf) ? hf->repo_id + "/" + file->filename : id;
  m.name = is_default ? name : fmt::format("{} ({})", name, file->quant);
  m.description = description;
  m.filename = file ? file->filename : std::string();
  m.source = source;
  m.supported_languages = collect_string_set(metadata.languages.value_or(std::vector<std::string>{}));
  m.supports_language_selection = m.supported_languages.size() > 1;
  // Whole mebibytes, rounded down: 1,572,864 bytes gives 1, and a file under 1,048,576 bytes gives
  // 0.
  m.size_mb = file ? (file->size_bytes >> 20) : 0;
  m.partial_size = state.partial_size;
  m.is_downloaded = state.is_downloaded;
  m.is_downloading = state.is_downloading;
  m.is_directory = false;
  m.is_custom = false;
  m.engine_type = engine_type;
  m.accuracy_score = accuracy_score;
  m.speed_score = speed_score;
  m.supports_streaming = metadata.streaming.value_or(false);
  m.supports_translation = metadata.translate.value_or(false);
  m.supports_language_detection = metadata.lang_detect.value_or(false);
  m.is_recommended = is_default && recommended;
  return m;
}

std::vector<CatalogModelInfo> build_catalog_model_infos(const ModelCatalog& catalog) {
  std::vector<CatalogModelInfo> infos;
  infos.reserve(catalog.models.size());
  for (const auto& model : catalog.models) {
    CatalogModelInfo info;
    const QuantFile* def = default_file_of(model.files, model.default_quant);
    info.id = model.id + "/" + (def ? def->filename : std::string());
    info.source = HuggingFaceSource{model.id, model.revision.value_or("main")};
    info.name = model.name;
    info.description = model.description;
    info.files = model.files;
    info.default_quant = model.default_quant;
    info.recommended_rank = model.recommended_rank;
    info.recommended = model.recommended;
    info.metadata.architecture = model.architecture;
    info.metadata.languages = model.languages;
    info.metadata.streaming = model.capabilities.streaming;
    info.metadata.translate = model.capabilities.translate;
    info.metadata.lang_detect = model.capabilities.lang_detect;
    info.metadata.architecture_supported = true;
    // Computed in 32-bit arithmetic, as the scores are stored.
    info.speed_score = model.speed_score ? *model.speed_score / 100.0f : 0.0f;
    // A score of 85 becomes 0.85; an absent score becomes 0 and can't be told from a real zero
    // afterwards.
    info.accuracy_score = model.accuracy_score ? *model.accuracy_score / 100.0f : 0.0f;
    info.engine_type = EngineType::SpeechLibrary;
    infos.push_back(std::move(info));
  }
  return infos;
}

std::unordered_map<std::string, uint32_t> build_catalog_rank_map(const std::vector<CatalogModelInfo>& infos) {
  std::unordered_map<std::string, uint32_t> ranks;
  for (const auto& info : infos) {
    // Models without a rank stay out of the map, which is how catalog_rank_of recognises them. If
    // an id occurs twice, the later rank replaces the earlier.
    if (info.recommended_rank) ranks[info.id] = *info.recommended_rank;
  }
  return ranks;
}

// Function-local statics: initialised once, by whichever thread comes first, the others wait.
const ModelCatalog& embedded_catalog() {
  static const ModelCatalog catalog = parse_bundled_catalog();
  return catalog;
}

const std::vector<CatalogModelInfo>& catalog_model_infos() {
  static const std::vector<CatalogModelInfo> infos = build_catalog_model_infos(embedded_catalog());
  return infos;
}

const std::unordered_map<std::string, uint32_t>& catalog_ranks() {
  static const std::unordered_map<std::string, uint32_t> ranks =
      build_catalog_rank_map(catalog_model_infos());
  return ranks;
}

uint32_t catalog_rank_of(std::string_view id) {
  const auto& ranks = catalog_ranks();
  auto it = ranks.find(std::string(id));
  // The largest value puts unranked ids last in an ascending sort.
  return it == ranks.end() ? std::numeric_limits<uint32_t>::max() : it->second;
}

bool is_non_default_catalog_quant(std::string_view repo_id, std::string_view filename) {
  for (const auto& info : catalog_model_infos()) {
    const auto* hf = std::get_if<HuggingFaceSource>(&info.source);
    if (!hf || hf->repo_id != repo_id) continue;
    bool listed = false;
    for (const auto& f : info.files) {
      if (f.filename == filename) {
        listed = true;
        break;
      }
    }
    // The repository matches but this entry doesn't list the file, so a later entry of the same
    // repository still gets its turn.
    if (!listed) continue;
    const QuantFile* def = default_file_of(info.files, info.default_quant);
    return !def || def->filename != filename;
  }
  // An unknown repository or file is not a non-default quantisation, so false here doesn't mean
  // that the file is a default.
  return false;
}

std::optional<QuantFile> catalog_file_of(const ModelCatalog& catalog, std::string_view registry_id) {
  for (const auto& model : catalog.models) {
    for (const auto& file : model.files) {
      // Compares the joined id instead of splitting registry_id, because both the repository id
      // and the file name may contain "/".
      if (model.id + "/" + file.filename == registry_id) return file;
    }
  }
  return std::nullopt;
}

std::vector<MirrorCandidate> catalog_mirror_candidates(std::string_view registry_id) {
  return catalog_mirror_candidates(embedded_catalog(), registry_id);
}

std::vector<MirrorCandidate> catalog_mirror_candidates(const ModelCatalog& catalog,
                                                       std::string_view registry_id) {
  for (const auto& model : catalog.models) {
    for (const auto& file : model.files) {
      if (model.id + "/" + file.filename != registry_id) continue;
      std::vector<MirrorCandidate> out;
      // The "main" fallback used for the model infos doesn't apply here: the address needs the
      // catalog's own revision, and the candidate needs a digest to compare the download with.
      if (!model.revision || !file.sha256) return out;
      // Copies each mirror because its trailing slashes are cut off before joining: "host/" and
      // "host" give the same address. Candidates keep the order of the mirrors list.
      for (std::string base : catalog.mirrors) {
        while (!base.empty() && base.back() == '/') base.pop_back();
        out.push_back(
            MirrorCandidate{fmt::format("{}/{}/{}/{}", base, model.id, *model.revision, file.filename),
                            *file.sha256, file.size_bytes});
      }
      return out;
    }
  }
  return {};
}

}  // namespace parlen
