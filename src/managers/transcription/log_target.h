#pragma once

namespace parlen {

// Target of every log record of the transcription manager.
inline constexpr const char* kTranscriptionLogTarget = "parlen_app_lib::managers::transcription";

}  // namespace parlen
