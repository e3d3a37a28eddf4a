#pragma once
// A private X server for tests that need a desktop: Xvfb on a free display number,
// chosen by the server itself, with DISPLAY pointing at it for the life of the object.

#include <string>

namespace parlen::testing_support {

class XvfbSession {
 public:
  XvfbSession();
  ~XvfbSession();
  XvfbSession(const XvfbSession&) = delete;
  XvfbSession& operator=(const XvfbSession&) = delete;

  bool ok() const { return !display_.empty(); }
  const std::string& display() const { return display_; }
  const std::string& error() const { return error_; }

 private:
  int pid_ = -1;
  std::string display_;
  std::string error_;
  std::string previous_display_;
  bool had_display_ = false;
};

}  // namespace parlen::testing_support
