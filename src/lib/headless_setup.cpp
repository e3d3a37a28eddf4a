// The setup step of a headless start: the two managers, the speech library's backends, then
// the headless commands on a thread of their own, which end the process.

#include <fmt/format.h>

#include <cstdio>
#include <thread>

#include "src/lib/exit.h"
#include "src/lib/headless_cli.h"
#include "src/lib/headless_setup.h"
#include "src/lib/run_application.h"
#include "src/managers/model/model_manager.h"
#include "src/managers/model/transcription_port.h"
#include "src/managers/transcription/backend_init.h"
#include "src/managers/transcription/transcription_manager.h"

namespace parlen {

Status setup_managers(AppHandle& app) {
  std::shared_ptr<ModelManager> models = app.try_state<ModelManager>();
  if (!models) {
    auto created = ModelManager::create(app);
    if (!created.ok())
      return make_error(fmt::format("Failed to initialize model manager: {}", created.error()));
    models = created.value();
    app.manage(models);
  }
  std::shared_ptr<TranscriptionManager> transcription = app.try_state<TranscriptionManager>();
  if (!transcription) {
    transcription = TranscriptionManager::create(app, models);
    app.manage(transcription);
    // The model commands reach the manager through the port they were written against.
    app.manage(std::shared_ptr<TranscriptionPort>(transcription));
  }
  // The idle watcher must be gone before std::exit destroys what it uses.
  add_exit_step([weak = std::weak_ptr<TranscriptionManager>(transcription)] {
    if (auto manager = weak.lock()) manager->stop_idle_watcher();
  });
  return {};
}

int run_headless_application(const std::shared_ptr<AppHandle>& app, const CliArgs& args) {
  if (auto ready = setup_managers(*app); !ready.ok()) {
    std::fprintf(stderr, "error: %s\n", ready.error().c_str());
    return 1;
  }
  init_speech_library_backends();
  std::thread headless([app, args] { run_headless_cli_and_exit(*app, args); });
  headless.join();  // never returns: the headless thread ends the process
  return 1;
}

}  // namespace parlen
