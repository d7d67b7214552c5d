// File helpers shared by the tools: whole-file reads, and writes that are on
// disk before they return, so that a crash leaves the old or the new content.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace tessadon::tools {

// Writes all of `data` to `fd` (at its offset, or at `offset`), retrying
// on EINTR; false with errno set, ENOSPC for a write that takes nothing.
bool WriteAll(int fd, std::string_view data);
bool WriteAllAt(int fd, std::string_view data, off_t offset);

// Writes all of `data` to the new file `fd`, fsyncs it and closes it (also
// on failure). nullptr when all went well, else the step that failed
// ("write", "sync" or "close") with its errno in *err.
const char* WriteSyncClose(int fd, std::string_view data, int* err);

// Reads the whole file into *contents.
bool ReadFile(const std::filesystem::path& path, std::string* contents, std::string* error);

// Replaces `path` with `data`: writes a temporary file beside it, fsyncs it,
// renames it over `path` and fsyncs the folder. The new file gets `mode`.
// On failure the previous file is untouched and the temporary one removed.
bool WriteFileDurably(const std::filesystem::path& path, std::string_view data, mode_t mode,
                      std::string* error);

// Removes the temporary files of WriteFileDurably in `dir` that a process
// left when it died mid-write: those of no running process, untouched for
// `idle`. Returns how many went.
std::size_t RemoveAbandonedTemporaries(const std::filesystem::path& dir,
                                       std::chrono::seconds idle);

// Makes `dir` (and its missing parents, all with `mode`) and fsyncs the
// parent of each folder it created.
bool MakeDirectories(const std::filesystem::path& dir, mode_t mode, std::string* error);

// fsyncs a folder, so that names created, renamed or removed in it last.
bool SyncDirectory(const std::filesystem::path& dir, std::string* error);

}  // namespace tessadon::tools
