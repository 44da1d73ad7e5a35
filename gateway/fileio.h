// Small file helpers for the spool directory: whole-file replace that a
// crash cannot leave half written, and reading a small file back.
#pragma once

#include <optional>
#include <string>

namespace qm900::gateway {

// Writes `content` to `path` through a temporary file and rename(), so the
// file holds either the old or the new content. With `durable` the data and
// the directory entry are flushed to the disk before it returns. Mode 0600.
// Throws std::system_error.
void write_file_atomic(const std::string &path, const std::string &content, bool durable);

// The whole file, nullopt when it does not exist; throws std::system_error
// on any other failure. Symbolic links are not followed.
std::optional<std::string> read_file(const std::string &path);

void fsync_dir(const std::string &dir);

} // namespace qm900::gateway
