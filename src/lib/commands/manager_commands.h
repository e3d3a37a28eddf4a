#pragma once
// The audio, model and history commands: thin wrappers that take the managers from the
// managed state and run their subsystem's command bodies, and the small settings getters and
// setters of the model and sound pages.

#include <memory>
#include <optional>
#include <string>

#include "src/commands/history/history_commands.h"
#include "src/lib/invoke/command_table.h"

namespace parlen::commands {

// What re-transcribing a history entry uses of the transcription pipeline. Registered in the
// managed state it replaces the default, which is built from the managed TranscriptionManager
// and the pipeline's post-processing step.
struct RetranscriptionServices {
  std::shared_ptr<SampleTranscriber> transcriber;
  std::shared_ptr<PostProcessStep> post_process;
};

// The services over the running application; none without a transcription manager.
std::optional<RetranscriptionServices> retranscription_services(AppHandle& app);

inline constexpr const char* kRetranscriptionUnavailable =
    "Re-transcription is not available: no transcription manager in this run";

void install_manager_commands(CommandTable& table);

}  // namespace parlen::commands
