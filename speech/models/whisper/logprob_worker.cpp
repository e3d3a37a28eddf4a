/*
 * Computes queued log-probabilities one after another on a thread that the first add() starts.
 * mutex_ guards the queue, the flags and the updates of attempts, but is released during the
 * computation so that add() does not wait for it.
 */
#include "speech/models/whisper/logprob_worker.h"

namespace transcribe::whisper {

LogprobWorker::~LogprobWorker() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  work_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void LogprobWorker::add(const PendingLogprob& pending, AttemptTokens* attempt) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(Job{pending, attempt});
    if (!thread_.joinable()) thread_ = std::thread([this] { serve(); });
  }
  work_.notify_one();
}

void LogprobWorker::wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  // serve() takes a job off the queue before computing it, so an empty queue alone does not mean
  // done.
  idle_.wait(lock, [this] { return jobs_.empty() && !busy_; });
}

void LogprobWorker::serve() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    work_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
    if (jobs_.empty()) return;  // stopping with nothing left
    const Job job = jobs_.front();
    jobs_.pop_front();
    busy_ = true;
    lock.unlock();
    const float logprob = pending_logprob(job.pending);
    lock.lock();
    job.attempt->logprob_sum += static_cast<double>(logprob);
    job.attempt->logprob_count += 1;
    busy_ = false;
    if (jobs_.empty()) idle_.notify_all();
  }
}

}  // namespace transcribe::whisper
