#pragma once
// An in-memory clipboard. Another application is played by the test: read_as_other()
// reads the text the way a pasting application would (calling a lazy offer's provider),
// take_as_other() puts something else on it.

#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/clipboard/clipboard.h"

namespace parlen::platform::clipboard {

class MemoryClipboard : public Clipboard {
 public:
  Result<std::string> read_text() override;
  Result<ClipboardImage> read_image() override;
  Status write_text(std::string_view text) override;
  Status write_image(const ClipboardImage& image) override;
  Status write_selection_text(std::string_view text) override;
  Result<std::string> read_selection_text() override;
  Status clear_selection() override;
  std::optional<std::string> selection_text() const;
  Status clear() override;
  void wait_serving(std::chrono::milliseconds duration) override;
  // The contents stay in memory; nothing to hand over.
  void hand_to_manager() override {}
  Result<std::shared_ptr<LazyTextOffer>> offer_text_lazily(std::string text,
                                                           LazyOfferCallbacks callbacks) override;

  std::optional<std::string> read_as_other();
  void take_as_other(std::string text);
  void fail_writes(bool fail);
  // Writes and offers report success but change nothing, as a desktop that silently refuses
  // them does (a Wayland compositor refuses a window without the keyboard focus).
  void drop_writes(bool drop);
  // Holds both a text and an image, as some applications offer.
  void set_both(std::string text, ClipboardImage image);
  // Every text write that took, with the moment it took, on this clipboard's clock.
  struct TextWrite {
    std::string text;
    std::chrono::steady_clock::time_point at;
  };
  std::vector<TextWrite> text_writes() const;

 private:
  struct Offer;
  void drop_offer_locked(std::function<void()>& lost);

  mutable std::mutex mutex_;
  std::optional<std::string> text_;
  std::optional<ClipboardImage> image_;
  std::optional<std::string> selection_;
  std::vector<TextWrite> text_writes_;
  std::shared_ptr<Offer> offer_;
  bool fail_writes_ = false;
  bool drop_writes_ = false;
};

}  // namespace parlen::platform::clipboard
