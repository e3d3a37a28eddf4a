// The log-probabilities of chosen tokens, computed on a thread of their own while the next
// decoding step computes: a choice needs only its token before the step can start, and the
// pass over the vocabulary that gives the token's log-probability (an exponential per entry)
// was a tenth of a token's time on the calling thread, which the compute threads spent
// waiting. Each attempt's sum is added to in the order of its choices, so it is what the
// choice would have added itself.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "speech/models/whisper/token_rules.h"

namespace transcribe::whisper {

class LogprobWorker {
 public:
  LogprobWorker() = default;
  ~LogprobWorker();
  LogprobWorker(const LogprobWorker&) = delete;
  LogprobWorker& operator=(const LogprobWorker&) = delete;

  // Adds the pending log-probability to `attempt`'s sum and count, later; the row it names
  // and the attempt stay untouched by the caller until wait() returns.
  void add(const PendingLogprob& pending, AttemptTokens* attempt);
  // Every added log-probability is in its attempt.
  void wait();

 private:
  struct Job {
    PendingLogprob pending;
    AttemptTokens* attempt;
  };
  void serve();

  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable idle_;
  std::deque<Job> jobs_;
  bool busy_ = false;
  bool stop_ = false;
  std::thread thread_;
};

// Waits, as it leaves its scope, until every log-probability added to the worker is in its
// attempt: the attempts are whole on every way out, and the rows the passes read may go.
class AllLogprobsAdded {
 public:
  explicit AllLogprobsAdded(LogprobWorker& worker) : worker_(worker) {}
  ~AllLogprobsAdded() { worker_.wait(); }
  AllLogprobsAdded(const AllLogprobsAdded&) = delete;
  AllLogprobsAdded& operator=(const AllLogprobsAdded&) = delete;

 private:
  LogprobWorker& worker_;
};

}  // namespace transcribe::whisper
