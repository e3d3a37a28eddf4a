#pragma once
// The desktop's clipboard: plain text and images, and a lazy text offer whose every read
// by another application is seen, for pastes that restore the clipboard only once the
// target has read it. Every operation runs on the main thread, which also answers other
// applications' reads; so every wait of a paste is wait_serving(), never a plain sleep.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace parlen::platform::clipboard {

struct ClipboardImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;  // 4 bytes per pixel, rows top to bottom
  bool operator==(const ClipboardImage&) const = default;
};

// The service's error texts.
inline constexpr std::string_view kContentNotAvailable =
    "The clipboard contents were not available in the requested format or the clipboard is empty.";
inline constexpr std::string_view kConversionFailure =
    "The image or the text that was about the be transferred to/from the clipboard could not be converted to "
    "the "
    "appropriate format.";

// A lazy offer on the clipboard; destroying it does not take the text away.
class LazyTextOffer {
 public:
  virtual ~LazyTextOffer() = default;
  // Whether the clipboard still holds this offer (nobody has put anything else there).
  virtual bool still_owned() const = 0;
};

struct LazyOfferCallbacks {
  std::function<void()> on_text_read;       // each read of the text (not of the marker types)
  std::function<void()> on_ownership_lost;  // another owner took the clipboard
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  virtual Result<std::string> read_text() = 0;
  virtual Result<ClipboardImage> read_image() = 0;
  virtual Status write_text(std::string_view text) = 0;
  // The selection that X terminals paste on Shift+Insert and a middle click (PRIMARY).
  virtual Status write_selection_text(std::string_view text) = 0;
  virtual Result<std::string> read_selection_text() = 0;
  // Leaves PRIMARY with no owner.
  virtual Status clear_selection() = 0;
  virtual Status write_image(const ClipboardImage& image) = 0;
  virtual Status clear() = 0;
  // Waits while the clipboard keeps answering reads (the main loop keeps running).
  virtual void wait_serving(std::chrono::milliseconds duration) = 0;
  // Offers `text`, with the marker types that ask clipboard managers not to keep it.
  virtual Result<std::shared_ptr<LazyTextOffer>> offer_text_lazily(std::string text,
                                                                   LazyOfferCallbacks callbacks) = 0;
  // Before the process ends: hands what this process owns on the clipboard to the desktop's
  // clipboard manager, so it outlives the process. Returns at once when there is none.
  virtual void hand_to_manager() = 0;
};

}  // namespace parlen::platform::clipboard
