// The name of a parameterised test's instance: its case's `name`.
#pragma once

#include <string>

#include <gtest/gtest.h>

namespace speech_test {

// Names each instance of a parameterised test after its case's `name`.
struct CaseName {
  template <class Param>
  std::string operator()(const ::testing::TestParamInfo<Param>& info) const {
    return info.param.name;
  }
};

}  // namespace speech_test
