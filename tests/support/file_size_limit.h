// A full disk without mounting one: while this lives, every write of the
// process that would take a file past `bytes` fails with EFBIG instead of
// raising SIGXFSZ, as a write to a full file system fails with ENOSPC.
#pragma once

#include <QString>

#include <sys/resource.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace tracemill::testing {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &previous_);
    previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = previous_;
    limited.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previous_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  // The system's words for the failure.
  static QString reason() { return QString::fromLocal8Bit(std::strerror(EFBIG)); }

 private:
  rlimit previous_{};
  void (*previous_handler_)(int) = SIG_DFL;
};

}  // namespace tracemill::testing
