#pragma once
// How the own keyboard hook reaches the session's keyboard on this platform: a factory of
// raw-event sources, one per tap. The application registers one KeyboardHook in its
// managed state at start-up (the X11 source on Linux, a scripted keyboard in tests).

#include "keyhook/raw_event_source.h"

namespace parlen::platform::keys {

struct KeyboardHook {
  keyhook::RawEventSourceFactory make_source;
};

}  // namespace parlen::platform::keys
