#pragma once
// Objects the pages hold by number: an opened store, a menu or one of its items. A page gets
// the id when the object is made and gives it back in later calls; `plugin:resources|close`
// lets go of it.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeinfo>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace parlen {

class PluginResources {
 public:
  template <class T>
  uint32_t add(std::shared_ptr<T> object) {
    std::lock_guard lock(mutex_);
    const uint32_t rid = next_++;
    objects_[rid] = Entry{std::move(object), &typeid(T)};
    return rid;
  }

  // The object under `rid` when it is one of type T; an error naming the id otherwise.
  template <class T>
  Result<std::shared_ptr<T>> get(uint64_t rid) const {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(rid);
    if (it == objects_.end() || *it->second.type != typeid(T)) return make_error(invalid_text(rid));
    return std::static_pointer_cast<T>(it->second.object);
  }

  Status close(uint64_t rid) {
    std::lock_guard lock(mutex_);
    if (!objects_.erase(rid)) return make_error(invalid_text(rid));
    return {};
  }

  static std::string invalid_text(uint64_t rid) {
    return "resource id " + std::to_string(rid) + " is invalid";
  }

 private:
  struct Entry {
    std::shared_ptr<void> object;
    const std::type_info* type = nullptr;
  };
  mutable std::mutex mutex_;
  std::map<uint64_t, Entry> objects_;
  uint32_t next_ = 1;
};

// What a plugin command answers: the reply value, or the error text the page's call is rejected with.
using PluginReply = Result<nlohmann::ordered_json>;

}  // namespace parlen
