#pragma once
// One member of a fake read or written under the fake's mutex: the code under test records
// into a fake from its own threads while the test reads the record from the test's thread.

#include <mutex>
#include <utility>

namespace parlen::platform::fake {

// A copy of `member`, taken while `mutex` is held.
template <class T>
T read_locked(std::mutex& mutex, const T& member) {
  std::lock_guard lock(mutex);
  return member;
}

// Sets `member` to `value` while `mutex` is held.
template <class T, class V>
void write_locked(std::mutex& mutex, T& member, V&& value) {
  std::lock_guard lock(mutex);
  member = std::forward<V>(value);
}

}  // namespace parlen::platform::fake
