#pragma once
// The model catalog compiled into the executable: the GGUF models of the speech library the
// user can download, their files per quantisation, languages, capabilities, scores and
// featured ranks. It is read once, on first use, and never fetched, updated or written.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "src/managers/model/gguf_metadata.h"
#include "src/managers/model/model_info.h"

namespace parlen {

struct QuantFile {
  std::string filename;  // path inside the repository, may contain "/"
  std::string quant;
  uint64_t size_bytes = 0;
  std::optional<std::string> sha256;
  bool operator==(const QuantFile&) const = default;
};

struct CatalogCaps {
  bool streaming = false;
  bool translate = false;
  bool lang_detect = false;
};

struct CatalogModel {
  std::string id;  // model-hub repository id
  std::optional<std::string> revision;
  std::string name;
  std::string description;
  std::optional<std::string> architecture;
  std::vector<std::string> languages;
  CatalogCaps capabilities;
  std::optional<float> speed_score;     // 0 to 100
  std::optional<float> accuracy_score;  // 0 to 100
  std::vector<QuantFile> files;
  std::optional<std::string> default_quant;
  std::optional<uint32_t> recommended_rank;
  bool recommended = false;
};

struct ModelCatalog {
  std::vector<std::string> mirrors;
  std::vector<CatalogModel> models;
};

// What a catalog model's file looks like on disk, given by whoever converts it to a record.
struct ModelFileState {
  uint64_t partial_size = 0;
  bool is_downloaded = false;
  bool is_downloading = false;
};

// Derived once from each catalog model; the conversion into a registry record reads only this.
struct CatalogModelInfo {
  ModelSource source;  // always HuggingFace
  std::string id;      // repository id "/" default file name
  std::string name;
  std::string description;
  std::vector<QuantFile> files;
  GgufModelMetadata metadata;
  std::optional<std::string> default_quant;
  std::optional<uint32_t> recommended_rank;
  float speed_score = 0.0f;     // 0 to 1
  float accuracy_score = 0.0f;  // 0 to 1
  bool recommended = false;
  EngineType engine_type = EngineType::SpeechLibrary;

  // The first file carrying default_quant, else the first file; none without files.
  std::optional<QuantFile> default_file() const;
  // The registry record for this model and one of its files (none is accepted).
  ModelInfo to_model_info(const std::optional<QuantFile>& file, const ModelFileState& state) const;
};

// Reads a catalog document; the error names what is wrong and where.
Result<ModelCatalog> parse_catalog_text(std::string_view text);
// The document embedded in the executable.
std::string_view bundled_catalog_text();
// Reads the embedded document; a failure is a broken build and ends the process.
ModelCatalog parse_bundled_catalog();

std::vector<CatalogModelInfo> build_catalog_model_infos(const ModelCatalog& catalog);
std::unordered_map<std::string, uint32_t> build_catalog_rank_map(const std::vector<CatalogModelInfo>& infos);

// Process-wide values, each computed once on first use and then shared read-only.
const ModelCatalog& embedded_catalog();
const std::vector<CatalogModelInfo>& catalog_model_infos();
const std::unordered_map<std::string, uint32_t>& catalog_ranks();

// The featured rank of a registry id, or the largest 32-bit value when it has none.
uint32_t catalog_rank_of(std::string_view id);

// Whether `filename` is a catalog file of repository `repo_id` other than its model's default file.
bool is_non_default_catalog_quant(std::string_view repo_id, std::string_view filename);

// A mirror address to try for a catalog file, with the digest and size it must have.
struct MirrorCandidate {
  std::string url;
  std::string sha256;
  uint64_t size_bytes = 0;
};
// The catalog's file of a hub model's registry id ("<repository>/<file>"), if it lists one.
std::optional<QuantFile> catalog_file_of(const ModelCatalog& catalog, std::string_view registry_id);

// Candidates for a registry id, one per mirror; none when the file has no revision or digest.
std::vector<MirrorCandidate> catalog_mirror_candidates(std::string_view registry_id);
// The same from a given catalog.
std::vector<MirrorCandidate> catalog_mirror_candidates(const ModelCatalog& catalog,
                                                       std::string_view registry_id);

}  // namespace parlen
