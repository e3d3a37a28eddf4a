// A process that saves dictations into the history of the data folder given as its argument,
// one after another, until it is killed: the recording written beside the transcript, then
// the row, as the transcription task does. Each start is a start of the history. It says
// "ready" once its history is open and "saved" after each row, on standard output.

#include <chrono>
#include <cstdio>
#include <vector>

#include "src/actions/pending_recording.h"
#include "src/app/in_memory_app_handle.h"
#include "src/managers/history/history_manager.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  parlen::InMemoryAppHandle app(parlen::InMemoryAppHandle::Options{argv[1], {}, {}, true, {}});
  auto history = parlen::history::HistoryManager::create(app);
  if (!history.ok()) {
    std::fprintf(stderr, "%s\n", history.error().c_str());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  // Ten seconds of audio: long enough that kills land inside the writing too.
  const std::vector<float> samples(160000, 0.25f);
  for (int64_t second = 1;; ++second) {
    parlen::PendingRecording recording(*history, second, samples);
    if (!recording.finish()) return 1;
    if (!recording.store("words", false, std::nullopt, std::nullopt).ok()) return 1;
    std::printf("saved\n");
    std::fflush(stdout);
  }
}
