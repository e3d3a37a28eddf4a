#pragma once
// The audio, model and history commands: thin wrappers that take the managers from the
// managed state and run their subsystem's command bodies, and the small settings getters and
// setters of the model and sound pages.

#include <memory>
#include <string>

#include "src/commands/history/history_commands.h"
#include "src/lib/invoke/command_table.h"

namespace parlen::commands {

// What re-transcribing a history entry needs of the transcription pipeline. The pipeline
// registers it in the managed state; until then retry_history_entry_transcription answers
// kRetranscriptionUnavailable.
struct RetranscriptionServices {
  std::shared_ptr<SampleTranscriber> transcriber;
  std::shared_ptr<PostProcessStep> post_process;
};

inline constexpr const char* kRetranscriptionUnavailable =
    "Re-transcription is not available in this build yet: the transcription pipeline is not connected";

void install_manager_commands(CommandTable& table);

}  // namespace parlen::commands
