#pragma once
// Every absolute path the system names ("/var/mobile/…", "/Library/…",
// "/System/…") lives under one data root, so tests and users run everything in
// a folder of their choice and never touch the host system.
//
//   CORVEL_ROOT          the data root (default: <tmp>/corvel-<uid>)
//   CORVEL_RUNTIME_DIR   where IPC sockets live (default: <root>/run)
//
// Both are read at every call, so a test may set them before it starts work.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace platform::paths {

std::string root();
std::string runtimeDir();
// Whether root() is `folder` now, mostly without building it: for callers
// that keep something per root and ask at every call.
bool rootIs(std::string_view folder);

// Maps a device path to its place under the root. Relative paths and paths
// already under the root come back unchanged. "/private/var", "/private/etc"
// and "/private/tmp" are the same folders as "/var", "/etc" and "/tmp", as
// on the device, where the short names are links to them. This is a plain
// mapping: it does not make untrusted path text safe.
std::string resolve(std::string_view devicePath);
// The device path with those links followed: "/private/var/x" is "/var/x".
std::string withoutPrivatePrefix(std::string_view devicePath);

// The user directory "/var/mobile" of a multi-user device is redirected by
// the data volume to the foreground user's home (platform/volume sets it):
// the home's device path is the one line of kUserDirectoryRedirectFile, and
// resolve follows it for "/var/mobile" and everything below it. Without the
// file (a single-user device) nothing is redirected.
inline constexpr const char *kUserDirectoryRedirectFile = "/etc/corvel/var-mobile-redirect";
// The home the user directory is redirected to; empty when it is not.
std::string userDirectoryRedirect();
// resolve without following the redirection: the user directory itself.
std::string resolveUnredirected(std::string_view devicePath);

// The folder of the running program ("." when it cannot be read): programs
// find the files installed beside them there.
std::string executableFolder();

// Creates the folder and its parents; true when it exists afterwards.
bool makeDirectories(const std::string &path, mode_t mode = 0755);

// Writes all of the bytes to the descriptor, again after a short write or
// an interruption; false when a write fails.
bool writeAll(int fd, std::string_view bytes);

// Replaces the file with the text, whole or not at all: a temporary file
// beside it, synced, then renamed over it.
bool writeFileWhole(const std::string &path, std::string_view text, mode_t mode = 0644);
// Replaces the file with a copy of another (read as it is, a link there
// refused), the same way.
bool copyFileWhole(const std::string &from, const std::string &to, mode_t mode = 0644);
// The file's bytes; empty with errno set when it cannot be opened or read
// (a folder given for a file fails with EISDIR).
std::optional<std::string> readFileWhole(const std::string &path);

// Moves a stored file that does not read out of the way, kept for a person
// to look at, so its owner can begin anew: renamed to the first of
// "<path>.unreadable", "<path>.unreadable.2", ... that neither it nor any of
// its companions (files named the path plus a suffix, such as a database's
// journals, which go with it) takes, so one set aside before is kept. The
// new name; empty, with errno set, when the file could not be moved.
std::optional<std::string> setAsideUnreadable(const std::string &path, std::initializer_list<const char *> companions = {});

}  // namespace platform::paths
