/*
 * Shares numbered steps between the calling thread and its helpers. `run` publishes a round under
 * the mutex and wakes the helpers; then each thread draws step numbers from one atomic counter in
 * `take`. The last helper to finish wakes `run`, so calls of `run` must not overlap.
 */
#include "app/parsers/parallel_crew.h"

#include <sched.h>

#include <algorithm>

namespace tracemill::parsers {

unsigned processor_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return static_cast<unsigned>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

Crew::Crew(unsigned threads) {
  try {
    helpers_.reserve(threads - 1);
    for (unsigned i = 1; i < threads; ++i) helpers_.emplace_back([this, i] { serve(i); });
  } catch (const std::exception&) {
  }
}

Crew::~Crew() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
  }
  wake_.notify_all();
  for (auto& t : helpers_) t.join();
}

void Crew::run(std::size_t count, const std::function<void(unsigned, std::size_t)>& work) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    work_ = &work;
    count_ = count;
    next_ = 0;
    failed_ = false;
    error_ = nullptr;
    error_at_ = count;
    busy_ = helpers_.size();
    ++round_;
  }
  wake_.notify_all();
  take(0);
  std::unique_lock<std::mutex> lock(mutex_);
  done_.wait(lock, [&] { return busy_ == 0; });
  if (error_) std::rethrow_exception(error_);
}

void Crew::serve(unsigned thread) {
  std::size_t seen = 0;
  while (true) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // The round number, not the wake-up itself, is the signal: a helper that starts waiting
      // after the notification still sees the new round.
      wake_.wait(lock, [&] { return quit_ || round_ != seen; });
      if (quit_) return;
      seen = round_;
    }
    take(thread);
    std::lock_guard<std::mutex> lock(mutex_);
    if (--busy_ == 0) done_.notify_one();
  }
}

void Crew::take(unsigned thread) {
  std::size_t k = count_;
  try {
    while (!failed_.load(std::memory_order_relaxed) && (k = next_.fetch_add(1)) < count_) (*work_)(thread, k);
  } catch (...) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Numbers are handed out in ascending order, so steps below a failing one are already taken
    // and still run: if 5 fails first and then 3, the error of 3 replaces it.
    if (k <= error_at_) {
      error_at_ = k;
      error_ = std::current_exception();
    }
    failed_ = true;
  }
}

}  // namespace tracemill::parsers
