#pragma once
// The version this build reports everywhere (tray label, release-notes bookkeeping).

#include <string_view>

namespace parlen {

inline constexpr std::string_view kAppVersion = "0.3.1";

}  // namespace parlen
