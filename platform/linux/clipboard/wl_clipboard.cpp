/*
 * Implements the clipboard by starting wl-copy for writes and wl-paste for reads. The class
 * methods choose only the arguments; copy() and paste() add the program name, run it under the
 * time limit and turn its outcome into a result. Images pass through the PNG conversion on the
 * way. No clipboard content is kept between calls.
 */
#include "platform/linux/clipboard/wl_clipboard.h"

#include <glib.h>
#include <unistd.h>

#include <cstring>
#include <sstream>

#include "platform/linux/clipboard/png_image.h"
#include "platform/linux/clipboard/serve_for.h"
#include "platform/linux/clipboard/tool_run.h"

namespace parlen::platform::clipboard {
namespace {

// A compositor answers at once; a clipboard owner that does not answer a read must not
// hold the main thread for long.
constexpr std::chrono::milliseconds kToolLimit{3000};

// A run ended by the time limit or a signal has status -1 and so is reported as an error too.
Status copy(std::vector<std::string> argv, const std::string& input) {
  argv.insert(argv.begin(), "wl-copy");
  // The output is not collected: the process wl-copy leaves behind could hold the pipe open, and
  // the read would last until the time limit.
  const ToolOutcome outcome = run_clipboard_tool(argv, input, kToolLimit, false);
  if (!outcome.started)
    return make_error("Unknown error while interacting with the clipboard: wl-copy could not be started");
  if (outcome.exit_status != 0)
    return make_error("Unknown error while interacting with the clipboard: wl-copy exited with status " +
                      std::to_string(outcome.exit_status));
  return {};
}

Result<std::string> paste(std::vector<std::string> argv) {
  argv.insert(argv.begin(), "wl-paste");
  ToolOutcome outcome = run_clipboard_tool(argv, {}, kToolLimit, true);
  if (!outcome.started)
    return make_error("Unknown error while interacting with the clipboard: wl-paste could not be started");
  // wl-paste fails when the clipboard is empty or holds nothing of the asked type.
  if (outcome.exit_status != 0) return make_error(std::string(kContentNotAvailable));
  return std::move(outcome.output);
}

// Splits `path` at colons and skips empty entries: "/usr/bin::/bin" tests two folders.
bool on_path(const std::string& name, const std::string& path) {
  std::stringstream folders(path);
  for (std::string folder; std::getline(folders, folder, ':');)
    if (!folder.empty() && ::access((folder + "/" + name).c_str(), X_OK) == 0) return true;
  return false;
}

class WlClipboard : public Clipboard {
 public:
  // Without --no-newline wl-paste may add a line end that was not in the copied text.
  Result<std::string> read_text() override { return paste({"--no-newline", "--type", "text"}); }

  Result<ClipboardImage> read_image() override {
    // The offered types are checked first, so the image is requested only when PNG is listed. The
    // two runs have a time limit each, so a read can take about twice kToolLimit.
    auto types = paste({"--list-types"});
    if (!types) return std::move(types).take_error();
    if (types->find("image/png") == std::string::npos) return make_error(std::string(kContentNotAvailable));
    auto bytes = paste({"--type", "image/png"});
    if (!bytes) return std::move(bytes).take_error();
    return decode_png(*bytes);
  }

  Status write_text(std::string_view text) override {
    // The type is stated because wl-copy otherwise guesses it from the content.
    return copy({"--type", "text/plain;charset=utf-8"}, std::string(text));
  }

  // --primary addresses the selection that middle click pastes, which is separate from the regular
  // clipboard.
  Status write_selection_text(std::string_view text) override {
    return copy({"--primary", "--type", "text/plain;charset=utf-8"}, std::string(text));
  }

  Result<std::string> read_selection_text() override {
    return paste({"--primary", "--no-newline", "--type", "text"});
  }

  Status clear_selection() override { return copy({"--primary", "--clear"}, {}); }

  Status write_image(const ClipboardImage& image) override {
    // Encoding comes first, so an invalid image leaves the clipboard as it was.
    auto bytes = encode_png(image);
    if (!bytes) return std::move(bytes).take_error();
    return copy({"--type", "image/png"}, *bytes);
  }

  Status clear() override { return copy({"--clear"}, {}); }

  void wait_serving(std::chrono::milliseconds duration) override { serve_for(duration); }

  Result<std::shared_ptr<LazyTextOffer>> offer_text_lazily(std::string, LazyOfferCallbacks) override {
    // wl-copy serves its copy by itself and does not say when it is read.
    return make_error("a lazy clipboard offer is not available through wl-copy");
  }

  // wl-copy's own process keeps serving what was copied after this process ends.
  void hand_to_manager() override {}
};

}  // namespace

bool wl_clipboard_available(const std::string& path) {
  return on_path("wl-copy", path) && on_path("wl-paste", path);
}

std::shared_ptr<Clipboard> create_wl_clipboard() {
  return std::make_shared<WlClipboard>();
}

}  // namespace parlen::platform::clipboard
