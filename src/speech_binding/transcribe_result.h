#pragma once
// The result of a binding call: its value or a TranscribeError.

#include "base/result.h"
#include "src/speech_binding/transcribe_error.h"

namespace parlen {

template <class T>
using TranscribeResult = Result<T, TranscribeError>;

}  // namespace parlen
