/*
 * Keeps the clipboard contents either as stored text and image or as a lazy text offer, with the
 * selection text held separately. Replacing the contents drops the current offer under mutex_ and
 * calls its ownership callback only after unlocking, so the callback may use the clipboard again.
 * Refused and silently dropped writes return before that step and leave the contents and the offer
 * as they were.
 */
#include "platform/fake/clipboard/memory_clipboard.h"

#include <atomic>
#include <thread>

#include "platform/fake/locked_access.h"

namespace parlen::platform::clipboard {

struct MemoryClipboard::Offer : LazyTextOffer {
  std::string text;
  LazyOfferCallbacks callbacks;
  std::atomic<bool> owned{true};
  bool still_owned() const override { return owned.load(); }
};

// The caller holds mutex_ and must invoke `lost` after releasing it. `lost` stays empty when there
// was no offer or the offer has no such callback, so callers test it first.
void MemoryClipboard::drop_offer_locked(std::function<void()>& lost) {
  if (!offer_) return;
  // The application may still hold the offer through its own pointer; this is how still_owned()
  // turns false there.
  offer_->owned = false;
  lost = offer_->callbacks.on_ownership_lost;
  offer_.reset();
}

Result<std::string> MemoryClipboard::read_text() {
  std::lock_guard lock(mutex_);
  // A read by the application itself does not run on_text_read; only read_as_other() does.
  if (offer_) return offer_->text;
  if (!text_) return make_error(std::string(kContentNotAvailable));
  return *text_;
}

Result<ClipboardImage> MemoryClipboard::read_image() {
  std::lock_guard lock(mutex_);
  // An offer replaces the whole contents, so no image is available while one is active.
  if (offer_ || !image_) return make_error(std::string(kContentNotAvailable));
  return *image_;
}

Status MemoryClipboard::write_selection_text(std::string_view text) {
  std::lock_guard lock(mutex_);
  if (fail_writes_) return make_error("Unknown error while interacting with the clipboard: write refused");
  selection_ = std::string(text);
  return {};
}

Result<std::string> MemoryClipboard::read_selection_text() {
  std::lock_guard lock(mutex_);
  if (!selection_) return make_error(std::string(kContentNotAvailable));
  return *selection_;
}

Status MemoryClipboard::clear_selection() {
  std::lock_guard lock(mutex_);
  selection_.reset();
  return {};
}

std::optional<std::string> MemoryClipboard::selection_text() const {
  return fake::read_locked(mutex_, selection_);
}

Status MemoryClipboard::write_text(std::string_view text) {
  std::function<void()> lost;
  {
    std::lock_guard lock(mutex_);
    if (fail_writes_) return make_error("Unknown error while interacting with the clipboard: write refused");
    // Reports success without recording a TextWrite, so text_writes() lists only writes that
    // changed the contents.
    if (drop_writes_) return {};
    drop_offer_locked(lost);
    text_ = std::string(text);
    image_.reset();
    text_writes_.push_back({*text_, std::chrono::steady_clock::now()});
  }
  if (lost) lost();
  return {};
}

Status MemoryClipboard::write_image(const ClipboardImage& image) {
  std::function<void()> lost;
  {
    std::lock_guard lock(mutex_);
    if (fail_writes_) return make_error("Unknown error while interacting with the clipboard: write refused");
    if (drop_writes_) return {};
    drop_offer_locked(lost);
    text_.reset();
    image_ = image;
  }
  if (lost) lost();
  return {};
}

Status MemoryClipboard::clear() {
  std::function<void()> lost;
  {
    std::lock_guard lock(mutex_);
    drop_offer_locked(lost);
    text_.reset();
    image_.reset();
  }
  if (lost) lost();
  return {};
}

std::vector<MemoryClipboard::TextWrite> MemoryClipboard::text_writes() const {
  return fake::read_locked(mutex_, text_writes_);
}

// Sleeps for the full duration, because reads are answered from memory and need no serving loop.
void MemoryClipboard::wait_serving(std::chrono::milliseconds duration) {
  std::this_thread::sleep_for(duration);
}

Result<std::shared_ptr<LazyTextOffer>> MemoryClipboard::offer_text_lazily(std::string text,
                                                                          LazyOfferCallbacks callbacks) {
  auto offer = std::make_shared<Offer>();
  offer->text = std::move(text);
  offer->callbacks = std::move(callbacks);
  std::function<void()> lost;
  {
    std::lock_guard lock(mutex_);
    if (fail_writes_) return make_error("the clipboard refused the offer");
    // This offer is never installed, so the clipboard will not call either of its callbacks.
    if (drop_writes_) return std::shared_ptr<LazyTextOffer>(offer);
    drop_offer_locked(lost);
    text_.reset();
    image_.reset();
    offer_ = offer;
  }
  if (lost) lost();
  return std::shared_ptr<LazyTextOffer>(offer);
}

// Returns stored text directly, or nothing if there is none; with an offer it first reports the
// read.
std::optional<std::string> MemoryClipboard::read_as_other() {
  std::shared_ptr<Offer> offer;
  {
    std::lock_guard lock(mutex_);
    if (!offer_) return text_;
    // The shared pointer keeps the offer alive after unlocking, even if on_text_read replaces the
    // contents.
    offer = offer_;
  }
  if (offer->callbacks.on_text_read) offer->callbacks.on_text_read();
  return offer->text;
}

// Ignores fail_writes_ and drop_writes_, which affect only the application's own writes, and adds
// nothing to text_writes().
void MemoryClipboard::take_as_other(std::string text) {
  std::function<void()> lost;
  {
    std::lock_guard lock(mutex_);
    drop_offer_locked(lost);
    text_ = std::move(text);
    image_.reset();
  }
  if (lost) lost();
}

void MemoryClipboard::fail_writes(bool fail) {
  fake::write_locked(mutex_, fail_writes_, fail);
}

void MemoryClipboard::drop_writes(bool drop) {
  fake::write_locked(mutex_, drop_writes_, drop);
}

void MemoryClipboard::set_both(std::string text, ClipboardImage image) {
  std::lock_guard lock(mutex_);
  text_ = std::move(text);
  image_ = std::move(image);
}

}  // namespace parlen::platform::clipboard
