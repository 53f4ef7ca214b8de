// File service: the few file operations the settings file and the session log need.
//
// Nothing here throws; each call reports a status and, on failure, the system's reason as text.
// The settings layer turns those into the messages the user sees.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kemto {

class Files {
 public:
  enum class Read { ok, missing, failed };

  virtual ~Files() = default;

  // Reads the whole file. missing: no file at the path (nothing else is reported as missing).
  virtual Read readAll(const std::string& path, std::string& bytes, std::string& reason) = 0;

  // Reads the file's last `most` bytes (all of it when it is shorter) and tells its size in bytes
  // at that moment. Only those bytes are read and held, however large the file. missing as for
  // readAll.
  virtual Read readTail(const std::string& path, std::size_t most, std::string& bytes,
                        std::uint64_t& size, std::string& reason) = 0;

  // Creates an empty file when none exists; leaves an existing file alone.
  virtual bool createEmpty(const std::string& path, std::string& reason) = 0;

  // Replaces the file's content in one step: the content goes to a temporary file in the same
  // folder, is flushed to disk, and only then takes the place of the old file. On failure the old
  // file is untouched.
  virtual bool replace(const std::string& path, std::string_view bytes, std::string& reason) = 0;

  // Adds the bytes at the end of the file, creating it when missing. Safe from any thread.
  virtual bool append(const std::string& path, std::string_view bytes, std::string& reason) = 0;
};

}  // namespace kemto
