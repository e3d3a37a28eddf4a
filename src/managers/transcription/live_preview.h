#pragma once
// The live preview's channel: the recorder's chunks of 16 kHz samples flow to one worker
// thread, which feeds them to a speech-library stream and answers Finish with the final text.

#include <string>
#include <vector>

#include "src/audio_toolkit/audio/channel.h"
#include "src/managers/transcription/language.h"

namespace parlen {

struct LiveStreamResult {
  OutputLanguageEvidence evidence;
  std::string text;
  std::vector<std::string> model_languages;
};

// An empty reply means: no live result, transcribe in batch.
using LiveStreamReply = std::optional<LiveStreamResult>;

// One message of the chunk channel: the next piece of the recording, the end of the recording
// (finalize and reply), or a cancelled dictation (reset, no reply).
struct StreamChunkMessage {
  enum class Kind { Chunk, Finish, Cancel };
  Kind kind = Kind::Chunk;
  std::vector<float> samples;            // Chunk
  audio::Sender<LiveStreamReply> reply;  // Finish

  static StreamChunkMessage chunk(std::vector<float> samples) {
    return {Kind::Chunk, std::move(samples), {}};
  }
  static StreamChunkMessage finish(audio::Sender<LiveStreamReply> reply) {
    return {Kind::Finish, {}, std::move(reply)};
  }
  static StreamChunkMessage cancel() { return {Kind::Cancel, {}, {}}; }
};

}  // namespace parlen
