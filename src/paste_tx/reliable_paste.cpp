/*
 * Pastes a transcript by offering it lazily on the clipboard, sending the paste chord and
 * restoring the earlier content afterwards. A start finishes the previous paste, takes a snapshot,
 * publishes the offer, sends the chord and leaves a pending record in a single slot. The offer's
 * callbacks note reads and loss of ownership in the shared state, which a settle thread polls
 * until the paste counts as over. The finish then runs on the main thread, or earlier inside the
 * next start, and the record's finished flag lets just one of them act.
 */
#include "src/paste_tx/reliable_paste.h"

#include <atomic>
#include <thread>

#include "src/clipboard/chords.h"
#include "src/input/input_simulator_state.h"
#include "src/settings/enum_names.h"
#include "src/utils/log.h"

namespace parlen {
namespace {

constexpr std::string_view kTarget = "parlen_app_lib::paste_tx::macos";
constexpr std::string_view kReadTarget = "parlen_app_lib::paste_tx";
using Clock = std::chrono::steady_clock;

std::mutex& pending_slot_mutex() {
  static std::mutex instance;
  return instance;
}
// Holds the latest paste until it is finished or a new start takes it out; empty otherwise. Access
// it with pending_slot_mutex held.
std::shared_ptr<PendingReliablePaste>& pending_slot() {
  static std::shared_ptr<PendingReliablePaste> instance;
  return instance;
}

std::atomic<uint64_t>& offers_made() {
  static std::atomic<uint64_t> count{0};
  return count;
}

// Whether the target read the text after the chord, and when it last did.
std::optional<Clock::time_point> last_read_after_chord(const PasteProviderShared& shared) {
  if (!shared.chord_at) return std::nullopt;
  std::optional<Clock::time_point> last;
  // Reads are stored in time order, because the callback takes the time under the lock, so the
  // last match is the latest. Reads before the chord, such as the start's own check, are passed
  // over.
  for (Clock::time_point read : shared.read_times)
    if (read >= *shared.chord_at) last = read;
  return last;
}

// The simulator's lock comes first; it is only tried, because this job may run in the nested
// main loop of a chord's wait whose paste holds the lock on this very thread. Then the finish
// comes back a tick later, when the chord is over.
void finish_on_main_thread(std::shared_ptr<PendingReliablePaste> pending, AppHandle& app,
                           SettleTimings timings) {
  auto state = app.try_state<InputSimulatorState>();
  std::unique_lock<std::mutex> simulator_lock;
  if (state) {
    simulator_lock = std::unique_lock(state->mutex, std::try_to_lock);
    if (!simulator_lock.owns_lock()) {
      app.spawn_detached([pending, &app, timings] {
        std::this_thread::sleep_for(timings.tick);
        app.run_on_main_thread([pending, &app, timings] { finish_on_main_thread(pending, app, timings); });
      });
      return;
    }
  }
  finish_reliable_paste(pending, app, state ? state->simulator.get() : nullptr);
  // Released before the slot's lock is taken, as the slot needs no protection from the simulator's
  // lock.
  simulator_lock = {};
  std::lock_guard lock(pending_slot_mutex());
  // A newer paste may have filled the slot meanwhile; its record must stay, or the next start
  // could not finish it.
  if (pending_slot() == pending) pending_slot().reset();
}

void settle_reliable_paste(std::shared_ptr<PendingReliablePaste> pending, AppHandle& app,
                           SettleTimings timings) {
  while (true) {
    std::this_thread::sleep_for(timings.tick);
    std::string reason;
    {
      std::lock_guard pending_lock(pending->mutex);
      if (pending->finished) return;  // a newer paste finished it
      std::lock_guard shared_lock(pending->shared->mutex);
      const PasteProviderShared& shared = *pending->shared;
      Clock::time_point now = Clock::now();
      auto last_read = last_read_after_chord(shared);
      // Both limits run from prepared_at, not from the chord. With the default timings a failed
      // chord gives the clipboard back after 500 ms, while a chord that was sent leaves a slow
      // target 8000 ms to read.
      auto limit = shared.chord_failed ? timings.chord_failed_limit : timings.no_read_limit;
      // Each further read restarts the quiet time. With reads 100 and 250 ms after the chord and
      // the default 200 ms of quiet, the paste settles at the first poll from 450 ms on.
      bool settled = shared.ownership_lost || (last_read && now - *last_read >= timings.quiet) ||
                     now - shared.prepared_at >= limit;
      if (!settled) continue;
      reason = shared.ownership_lost ? "clipboard ownership lost"
               : last_read           ? "reads went quiet"
               : shared.chord_failed ? "chord injection failed, restoring quickly"
                                     : "no read within timeout, restoring anyway";
    }
    LOG_INFO(kTarget, "[reliable-paste] settling: {}", reason);
    app.run_on_main_thread([pending, &app, timings] { finish_on_main_thread(pending, app, timings); });
    return;
  }
}

}  // namespace

void finish_reliable_paste(const std::shared_ptr<PendingReliablePaste>& pending, AppHandle& app,
                           platform::input::InputSimulator* simulator) {
  // Held to the end, so a second finisher waits here and then returns on the finished flag instead
  // of restoring twice.
  std::lock_guard pending_lock(pending->mutex);
  if (pending->finished) return;
  pending->finished = true;
  bool read_after_chord = false;
  bool ownership_lost = false;
  {
    // Only the two facts are copied under this lock. The offer's callbacks take the same mutex, so
    // it is let go before the clipboard is used.
    std::lock_guard shared_lock(pending->shared->mutex);
    read_after_chord = last_read_after_chord(*pending->shared).has_value();
    ownership_lost = pending->shared->ownership_lost;
  }
  // Submitting depends on a read after the chord, not on who owns the clipboard now: without such
  // a read the text may not have arrived, and the key would submit a field lacking it.
  if (read_after_chord && pending->auto_submit && simulator)
    (void)send_auto_submit_key(*simulator, pending->submit_key);
  auto clipboard = clipboard_service(app);
  // On X11 the offer itself knows whether anyone took the clipboard since.
  bool unchanged = !ownership_lost && pending->offer && pending->offer->still_owned();
  if (unchanged && clipboard) {
    if (pending->copy_to_clipboard) {
      (void)clipboard->write_text(pending->transcript);
      LOG_INFO(kTarget, "[reliable-paste] left transcript on clipboard as plain text");
    } else {
      // Text and image snapshots are written back; any other snapshot clears the clipboard, so the
      // transcript does not stay behind.
      if (auto* text = std::get_if<std::string>(&pending->snapshot)) {
        (void)clipboard->write_text(*text);
      } else if (auto* image = std::get_if<platform::clipboard::ClipboardImage>(&pending->snapshot)) {
        (void)clipboard->write_image(*image);
      } else {
        (void)clipboard->clear();
      }
      LOG_INFO(kTarget, "[reliable-paste] restored previous clipboard");
    }
  } else {
    LOG_INFO(kTarget, "[reliable-paste] clipboard changed externally; leaving it untouched");
  }
  pending->offer.reset();
}

Status try_reliable_paste(PasteMethod method, const std::string& text, const AppSettings& settings,
                          AppHandle& app, platform::input::InputSimulator& locked_simulator) {
  auto clipboard = clipboard_service(app);
  if (!clipboard) return make_error("no clipboard service");
  std::shared_ptr<PendingReliablePaste> previous;
  {
    std::lock_guard lock(pending_slot_mutex());
    // Moving the record out empties the slot, and the finish runs after the slot's lock is
    // released because it takes the record's own lock.
    previous = std::move(pending_slot());
  }
  // Must come before the snapshot. If the user had "A" and the last paste still offers "one",
  // finishing it first puts "A" back; otherwise the snapshot would hold "one" and "A" would be
  // lost.
  if (previous) finish_reliable_paste(previous, app, &locked_simulator);

  ClipboardSnapshot snapshot = take_clipboard_snapshot(app);
  auto shared = std::make_shared<PasteProviderShared>();
  shared->prepared_at = Clock::now();

  platform::clipboard::LazyOfferCallbacks callbacks;
  // The callbacks share the read state rather than the pending record, which does not exist until
  // the chord has been sent.
  callbacks.on_text_read = [shared] {
    std::lock_guard lock(shared->mutex);
    Clock::time_point now = Clock::now();
    shared->read_times.push_back(now);
    if (!shared->first_read_logged && shared->chord_at && now >= *shared->chord_at) {
      shared->first_read_logged = true;
      LOG_INFO(kReadTarget, "[reliable-paste] clipboard read {}ms after chord",
               std::chrono::duration_cast<std::chrono::milliseconds>(now - *shared->chord_at).count());
    }
  };
  callbacks.on_ownership_lost = [shared] {
    std::lock_guard lock(shared->mutex);
    shared->ownership_lost = true;
  };
  auto offer = clipboard->offer_text_lazily(text, std::move(callbacks));
  // An offer the desktop did not take would have the chord paste what was there before; this
  // read comes before the chord, so it is not counted as the target's.
  if (!offer || !clipboard_holds(*clipboard, text)) return make_error("declareTypes:owner: failed");
  uint64_t change_count = ++offers_made();
  LOG_INFO(kTarget, "[reliable-paste] published transcript as lazy promise (changeCount {})", change_count);

  {
    // Set before the chord goes out, so a target that reads while the keys are still held counts
    // as having read after it.
    std::lock_guard lock(shared->mutex);
    shared->chord_at = Clock::now();
  }
  // The chord's hold keeps the main loop running, so a target that reads at once is
  // answered; the settle thread then decides when the paste is over.
  Status chord = send_paste_chord(app, method, locked_simulator, [clipboard](std::chrono::milliseconds hold) {
    clipboard->wait_serving(hold);
  });
  // A failed chord is not returned as an error: the offer is already on the clipboard, so the
  // paste still becomes pending and the settle thread restores the old content under the shorter
  // limit.
  if (!chord) {
    std::lock_guard lock(shared->mutex);
    shared->chord_failed = true;
    LOG_ERROR(kTarget, "[reliable-paste] failed to send paste chord: {}", chord.error());
  } else {
    LOG_INFO(kTarget, "[reliable-paste] paste chord sent ({})", debug_name(method));
  }

  auto pending = std::make_shared<PendingReliablePaste>();
  pending->transcript = text;
  pending->snapshot = std::move(snapshot);
  pending->shared = shared;
  pending->offer = std::move(offer).value();
  pending->change_count = change_count;
  pending->auto_submit = settings.auto_submit;
  pending->copy_to_clipboard = settings.clipboard_handling == ClipboardHandling::CopyToClipboard;
  pending->submit_key = settings.auto_submit_key;
  {
    std::lock_guard lock(pending_slot_mutex());
    pending_slot() = pending;
  }
  // Timings registered in the managed state replace the defaults.
  auto timings = app.try_state<SettleTimings>();
  app.spawn_detached([pending, &app, settle = timings ? *timings : SettleTimings{}] {
    settle_reliable_paste(pending, app, settle);
  });
  return {};
}

}  // namespace parlen
