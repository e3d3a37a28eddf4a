#pragma once
// What the model commands need of the transcription manager, which loads, runs and unloads
// the selected model. The transcription manager implements this; tests use a double.

#include <memory>
#include <optional>
#include <string>

#include "base/result.h"

namespace parlen {

// A held claim on the transcription manager's loading flag. Destroying it clears the flag
// and wakes every thread waiting for it.
class LoadingClaim {
 public:
  virtual ~LoadingClaim() = default;
};

class TranscriptionPort {
 public:
  virtual ~TranscriptionPort() = default;

  // Claims the loading flag; null when a load already holds it (nothing changes then).
  virtual std::unique_ptr<LoadingClaim> try_claim_loading() = 0;
  // Loads the model synchronously; the error text is the user-facing failure message. Does
  // neither claim nor wait for the loading flag, and emits its own model-state-changed events.
  virtual Status load_model(const std::string& model_id) = 0;
  // Drops whatever model is held and emits model-state-changed "unloaded"; never fails.
  virtual void unload_model() = 0;
  // The id of the model currently held, if any.
  virtual std::optional<std::string> get_current_model() const = 0;
};

}  // namespace parlen
