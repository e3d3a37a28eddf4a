#include "src/app/app_handle.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace parlen {

bool AppHandle::is_valid_event_name(std::string_view event) {
  if (event.empty()) return false;
  int32_t i = 0;
  const auto length = static_cast<int32_t>(event.size());
  while (i < length) {
    UChar32 c;
    U8_NEXT(event.data(), i, length, c);
    if (c < 0) return false;
    if (c == '-' || c == '/' || c == ':' || c == '_') continue;
    if (!u_isalnum(c)) return false;
  }
  return true;
}

Status AppHandle::emit(std::string_view event, const EventPayload& payload) {
  if (!is_valid_event_name(event)) return make_error("invalid event name: " + std::string(event));
  return deliver({}, event, payload);
}

Status AppHandle::emit_to(std::string_view window_label, std::string_view event,
                          const EventPayload& payload) {
  if (!is_valid_event_name(event)) return make_error("invalid event name: " + std::string(event));
  return deliver(window_label, event, payload);
}

}  // namespace parlen
