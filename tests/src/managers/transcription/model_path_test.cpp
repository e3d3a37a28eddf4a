/*
 * Holds the name check and the join to the same verdict for each listed name: plain relative
 * paths, nested ones included, give a path under the models directory, the rest give none.
 */
#include "src/managers/transcription/model_path.h"

#include <gtest/gtest.h>

namespace parlen {
namespace {

TEST(ModelFileName, OnlyPlainRelativePathsAreJoined) {
  // The last name needs its explicit length, or the string would end at the nul.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"ggml-base.bin", true},
      {"sub/dir/model.gguf", true},
      {"parakeet-v3", true},
      {"", false},
      {"/etc/passwd", false},
      {"../outside.bin", false},
      {"a/../../b", false},
      {"a/./b", false},
      {".", false},
      {"a//b", false},
      {"a/", false},
      {"/", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& [name, safe] : cases) {
    EXPECT_EQ(is_safe_model_file_name(name), safe) << name;
    EXPECT_EQ(join_model_file("/data/models", name).has_value(), safe) << name;
  }
  EXPECT_EQ(*join_model_file("/data/models", "sub/model.gguf"),
            std::filesystem::path("/data/models/sub/model.gguf"));
}

}  // namespace
}  // namespace parlen
