#include "app/atomic_write.h"

#include "app/errors.h"

#include <QSaveFile>
#include <QString>

#include <string>
#include <system_error>

namespace tracemill {

namespace fs = std::filesystem;

void write_file_atomically(const fs::path& path, std::string_view bytes, std::string_view what,
                           bool create_folders) {
  auto fail = [&](const std::string& reason) {
    throw IoError("Could not write " + std::string(what) + " " + path.string() + ": " + reason);
  };
  if (create_folders && !path.parent_path().empty()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) fail("cannot create folder " + path.parent_path().string() + ": " + ec.message());
  }
  // Renaming over a pipe or a device would replace it with a plain file.
  if (const std::string reason = why_not_a_regular_file(path); !reason.empty()) fail(reason);

  QSaveFile file(QString::fromStdString(path.string()));
  // Unbuffered and checked write by write: Qt 6.4's commit() renames the
  // temporary file even when its own final flush failed (a full disk gave an
  // empty file reported as saved), and a buffered flush that stops part-way
  // loses the system's reason for it.
  if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) fail(file.errorString().toStdString());
  const auto size = static_cast<qint64>(bytes.size());
  qint64 written = 0;
  while (written < size) {
    const qint64 count = file.write(bytes.data() + written, size - written);
    if (count <= 0) break;
    written += count;
  }
  if (written != size || !file.flush() || file.error() != QFileDevice::NoError) {
    const std::string reason = file.errorString().toStdString();
    file.cancelWriting();
    fail(reason);
  }
  if (!file.commit()) fail(file.errorString().toStdString());
}

std::string why_not_a_regular_file(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (ec || !fs::exists(status) || fs::is_regular_file(status)) return {};
  return fs::is_directory(status) ? "it is a folder" : "it is not a regular file";
}

}  // namespace tracemill
