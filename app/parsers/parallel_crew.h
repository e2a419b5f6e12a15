// A crew of threads that share the steps of one round after another.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tracemill::parsers {

// The processors this process may run on.
unsigned processor_count();

// Threads that take the chunks of one round after another; the calling
// thread is one of them.
class Crew {
 public:
  // Starts up to threads - 1 helpers; where the system refuses more, those
  // started share the work.
  explicit Crew(unsigned threads);
  ~Crew();
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;

  unsigned size() const { return static_cast<unsigned>(helpers_.size()) + 1; }

  // Runs work(thread, k) for every k below `count`, each k on one thread
  // (numbered from 0, this one). The error of the lowest k is rethrown, as
  // the reader on one thread would have met it first; after an error no
  // further k is started.
  void run(std::size_t count, const std::function<void(unsigned, std::size_t)>& work);

 private:
  void serve(unsigned thread);
  void take(unsigned thread);
  std::vector<std::thread> helpers_;
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  const std::function<void(unsigned, std::size_t)>* work_ = nullptr;
  std::size_t count_ = 0, round_ = 0, busy_ = 0, error_at_ = 0;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> failed_{false};
  std::exception_ptr error_;
  bool quit_ = false;
};

}  // namespace tracemill::parsers
