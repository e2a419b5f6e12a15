// The rows of a log read on several threads, with the same result as on one.
#pragma once

#include "app/parsers/log_columns.h"
#include "app/parsers/log_stream.h"

#include <cstddef>
#include <filesystem>
#include <optional>

namespace tracemill::parsers {

// The columns read on `threads` threads, or nothing where the file is to be
// read on one thread (too small, no regular file, no thread to start, or
// changed while being read). `in` stands just after the header row and is
// left there.
// `threads_used` gets the threads that read it.
std::optional<Columns> read_in_parallel(const std::filesystem::path& path, Stream& in, std::size_t ncols,
                                        bool wide, std::size_t budget, unsigned threads,
                                        unsigned& threads_used);

}  // namespace tracemill::parsers
