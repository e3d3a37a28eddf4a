#pragma once
// What the history commands' re-transcription needs of the pipeline: the transcription
// manager's batch run and the post-processing step, behind the commands' own interfaces.

#include <memory>

#include "src/commands/history/history_commands.h"
#include "src/managers/transcription/transcription_manager.h"

namespace parlen {

std::shared_ptr<commands::SampleTranscriber> make_sample_transcriber(
    std::shared_ptr<TranscriptionManager> transcription);
std::shared_ptr<commands::PostProcessStep> make_post_process_step();

}  // namespace parlen
