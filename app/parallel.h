// Splitting a pass over a channel across the machine's cores. Each index is
// computed by the same code whatever the split, so results do not depend on
// the number of threads.
#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace tracemill {

// Below this many samples a pass is not worth a thread.
inline constexpr std::size_t PARALLEL_MIN_CHUNK = std::size_t{1} << 15;

// True on a thread while it runs a chunk: a pass inside a chunk stays on its
// thread, the chunks around it already keep the cores busy.
inline thread_local bool in_parallel_chunk = false;

// How many contiguous chunks a pass over `count` samples is split into.
inline std::size_t parallel_chunks(std::size_t count) {
  if (in_parallel_chunk) return 1;
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::min(cores, std::max<std::size_t>(1, count / PARALLEL_MIN_CHUNK));
}

// Chunk `chunk` of `chunks` over [0, count): its first index and its end.
inline std::pair<std::size_t, std::size_t> parallel_chunk(std::size_t count, std::size_t chunks,
                                                          std::size_t chunk) {
  const std::size_t size = (count + chunks - 1) / chunks;
  const std::size_t begin = std::min(count, chunk * size);
  return {begin, std::min(count, begin + size)};
}

// Runs body(chunk, begin, end) for every chunk of [0, count), the first on the
// calling thread. When no thread can be had the rest run here, in order. A
// chunk that throws ends no other; once all are done, the first chunk's
// error (in chunk order) is thrown here.
template <typename Body>
void parallel_chunked(std::size_t count, std::size_t chunks, Body body) {
  if (chunks <= 1) {
    body(std::size_t{0}, std::size_t{0}, count);
    return;
  }
  std::vector<std::exception_ptr> errors(chunks);
  const auto run = [&body, &errors, count, chunks](std::size_t chunk) noexcept {
    const bool outer = in_parallel_chunk;
    in_parallel_chunk = true;
    try {
      const auto [begin, end] = parallel_chunk(count, chunks, chunk);
      body(chunk, begin, end);
    } catch (...) {
      errors[chunk] = std::current_exception();
    }
    in_parallel_chunk = outer;
  };
  std::vector<std::thread> threads;
  threads.reserve(chunks - 1);
  std::size_t inline_from = chunks;
  for (std::size_t c = 1; c < chunks; ++c) {
    try {
      threads.emplace_back(run, c);
    } catch (const std::system_error&) {
      inline_from = c;
      break;
    }
  }
  run(0);
  for (std::size_t c = inline_from; c < chunks; ++c) run(c);
  for (auto& t : threads) t.join();
  for (const std::exception_ptr& error : errors)
    if (error) std::rethrow_exception(error);
}

// Runs body(begin, end) over [0, count) in contiguous chunks on the machine's cores.
template <typename Body>
void parallel_for(std::size_t count, Body body) {
  parallel_chunked(count, parallel_chunks(count),
                   [&body](std::size_t, std::size_t begin, std::size_t end) { body(begin, end); });
}

}  // namespace tracemill
