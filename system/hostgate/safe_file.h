#pragma once
// hostgated's file routines: opens that never follow a link and check that
// the opened file is the one named and of the expected type, and dictionaries
// kept as property-list files.

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>

#include "platform/value/value.h"

namespace sys {

// The path the kernel names for an open descriptor.
bool descriptor_path(int fd, std::string *path);
// The path as descriptor_path would name it: the data root's own links
// resolved, nothing else.
std::string canonical_root_path(const std::string &path);

// expectedType is a S_IF* file type. safe_open refuses O_CREAT (EINVAL);
// safe_create requires it.
int safe_open(const std::string &path, int flags, mode_t expectedType);
int safe_create(const std::string &path, int flags, mode_t mode, mode_t expectedType);
int _safe_open(const std::string &path, int flags, mode_t mode, mode_t expectedType);

// Writes the dictionary as a binary property list beside the file, syncs it
// and renames it over path, so a failed write never leaves a cut record.
// 0 or -1.
int store_dict(const std::string &path, const platform::Value &dictionary);
// A dictionary from a property-list file (XML or binary), or nothing.
std::optional<platform::Value> _load_dict(const std::string &path);

// Removes what is inside path (and path itself with removeRoot), leaving
// ignoredPath; 0 or -1 at the first failure.
int empty_directory_ignoring_path(const std::string &path, bool removeRoot, const std::string &ignoredPath);
int empty_directory(const std::string &path);

void log_file_info(const std::string &path);

}  // namespace sys
