#pragma once
// A generated model file written again with one of its string arrays changed: the crafted
// vocabularies of the bound tests.

#include <functional>
#include <string>
#include <vector>

namespace speech_test {

enum class ArrayRewrite {
  Written,  // the file now holds the edited array, every other key and tensor as it was
  Missing,  // the file has no string array of that key: nothing was written
  Failed,   // the file could not be read or written
};

ArrayRewrite rewrite_string_array(const std::string& path, const char* key,
                                  const std::function<void(std::vector<std::string>&)>& edit);

}  // namespace speech_test
