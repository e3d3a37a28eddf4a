/*
 * Adapts the dictation pipeline to the interfaces the history commands call: one adapter forwards
 * model loading and batch runs to the shared TranscriptionManager, the other runs
 * process_transcription_output and repacks its result. The factories return interface pointers, so
 * callers do not depend on the adapter classes.
 */
#include "src/actions/history_ports.h"

#include "src/actions/post_process.h"

namespace parlen {

namespace {

class ManagerTranscriber : public commands::SampleTranscriber {
 public:
  explicit ManagerTranscriber(std::shared_ptr<TranscriptionManager> transcription)
      : transcription_(std::move(transcription)) {}
  void initiate_model_load() override { transcription_->initiate_model_load(); }
  Result<std::string> transcribe_samples(std::vector<float> samples) override {
    return transcription_->transcribe_samples(std::move(samples));
  }

 private:
  // Shared ownership keeps the manager alive as long as the adapter. It is dereferenced unchecked,
  // so it must not be null.
  std::shared_ptr<TranscriptionManager> transcription_;
};

class PipelinePostProcess : public commands::PostProcessStep {
 public:
  commands::PostProcessOutcome post_process_transcription(AppHandle& app, const std::string& transcript,
                                                          bool post_process_requested) override {
    // Nothing cancels a re-transcription, so the step always gives an output.
    auto output = process_transcription_output(app, transcript, post_process_requested);
    // No cancel check is passed above; should the output still be none, the transcript goes back
    // unchanged.
    if (!output) return {transcript, std::nullopt, std::nullopt};
    return {std::move(output->final_text), std::move(output->post_processed_text),
            std::move(output->post_process_prompt)};
  }
};

}  // namespace

std::shared_ptr<commands::SampleTranscriber> make_sample_transcriber(
    std::shared_ptr<TranscriptionManager> transcription) {
  return std::make_shared<ManagerTranscriber>(std::move(transcription));
}

std::shared_ptr<commands::PostProcessStep> make_post_process_step() {
  return std::make_shared<PipelinePostProcess>();
}

}  // namespace parlen
