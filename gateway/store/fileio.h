// Small file helpers for the spool directory, every name relative to a
// directory descriptor opened and checked once: whole-file replace that a
// crash cannot leave half written, reading a small file back with a size
// bound, and spare descriptors so that the spool never fails for want of one.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace qm900::gateway {

// read_file found something other than a small regular file.
struct FileRefused : std::runtime_error {
  enum Kind { not_regular, too_large };
  FileRefused(Kind k, const std::string& what) : std::runtime_error(what), kind(k) {}
  Kind kind;
};

// Writes `content` to `name` in `dir` through a temporary file and rename(),
// so the file holds either the old or the new content. With `durable` the
// data and the directory entry are flushed to the disk before it returns.
// Mode 0600. Throws std::system_error (its code says ENOSPC, EFBIG, ...).
void write_file_atomic(int dir, const std::string& name, const std::string& content, bool durable);

// The whole file, nullopt when it does not exist. Never follows a symbolic
// link nor waits on a FIFO: anything but a regular file, and a file larger
// than `max_bytes`, throw FileRefused (the message names `shown`); other
// failures throw std::system_error.
std::optional<std::string> read_file(int dir, const std::string& name, size_t max_bytes,
                                     const std::string& shown);

// Appends `content` to `name` in `dir` in one write and flushes it to the
// disk; the file is made (mode 0600) when missing. false, writing nothing,
// when the file would grow beyond `max_bytes`. Never follows a symbolic link
// nor waits on a FIFO: anything but a regular file throws FileRefused; other
// failures throw std::system_error.
bool append_file(int dir, const std::string& name, const std::string& content, uint64_t max_bytes,
                 const std::string& shown);

// "a FIFO", "a directory", ... for a st_mode.
std::string file_kind(unsigned mode);

void fsync_dir(int dir);

// A few descriptors are kept open on /dev/null. An open that fails for want
// of a descriptor (EMFILE, ENFILE) gives one up and tries again, so the spool
// can rotate a segment or write its bookkeeping while another part of the
// process (a flood of HTTP connections) holds all the others.
// keep_spare_descriptors() takes the given-up ones back when it can. An
// open whose descriptor stays (a segment) leaves the last `keep` spares to
// the short-lived ones (bookkeeping), which give theirs back at once.
void keep_spare_descriptors();
int open_retrying(const std::function<int()>& open, size_t keep = 0);

}  // namespace qm900::gateway
