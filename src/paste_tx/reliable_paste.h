#pragma once
// Reliable paste: the transcript goes on the clipboard as a lazy offer whose reads are
// counted; the chord is sent at once; a settle thread watches the reads and, once they
// have gone quiet (or ownership was lost, or nobody read in time), has the main thread
// put the old clipboard back, unless someone else has changed it meanwhile. The submit
// chord is sent only when the target really read the text.
//
// Threads: the main thread starts and finishes pastes; one settle thread per paste polls
// every 15 ms. Locks, outer to inner: the simulator lock (held by the caller of the
// start), a pending paste's lock, its shared read state's lock; the pending slot's lock is
// taken with none of these held except the simulator lock.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/input/input_simulator.h"
#include "src/app/app_handle.h"
#include "src/clipboard/clipboard_snapshot.h"
#include "src/settings/settings_types.h"

namespace parlen {

struct PasteProviderShared {
  std::mutex mutex;  // guards the fields below
  std::vector<std::chrono::steady_clock::time_point> read_times;
  std::chrono::steady_clock::time_point prepared_at;
  std::optional<std::chrono::steady_clock::time_point> chord_at;
  bool chord_failed = false;
  bool ownership_lost = false;
  bool first_read_logged = false;
};

struct PendingReliablePaste {
  // Guards the fields below. Lock order: the simulator's lock (InputSimulatorState::mutex)
  // first, then this one, then shared->mutex; the pending-slot lock is never held with any.
  std::mutex mutex;
  std::string transcript;
  ClipboardSnapshot snapshot;
  std::shared_ptr<PasteProviderShared> shared;
  std::shared_ptr<platform::clipboard::LazyTextOffer> offer;
  uint64_t change_count = 0;
  bool auto_submit = false;
  bool copy_to_clipboard = false;
  bool finished = false;
  AutoSubmitKey submit_key = AutoSubmitKey::Enter;
};

// Success: the paste is under way and finishes by itself. An error means "not available";
// the caller then runs the plain clipboard sequence.
Status try_reliable_paste(PasteMethod method, const std::string& text, const AppSettings& settings,
                          AppHandle& app, platform::input::InputSimulator& locked_simulator);
// Ends a pending paste once. `simulator` is the caller's locked one (the lock is taken before
// the pending paste's own), or null when there is none: the auto-submit key is then not sent.
void finish_reliable_paste(const std::shared_ptr<PendingReliablePaste>& pending, AppHandle& app,
                           platform::input::InputSimulator* simulator);

struct SettleTimings {
  std::chrono::milliseconds tick{15};
  std::chrono::milliseconds quiet{200};
  std::chrono::milliseconds chord_failed_limit{500};
  std::chrono::milliseconds no_read_limit{8000};
};

}  // namespace parlen
