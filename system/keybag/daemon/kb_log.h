#pragma once
// protclassd's one log routine: every message carries the name of the
// function that logs it. Until the daemon opens its file log (always during
// early boot) a message goes to standard output as "MKB_INIT: " and the
// message, and to the early-boot log file when one is open; afterwards it
// goes to the daemon's log and to its file log "/var/logs/protclassd.log"
// (kept under kFileLogLimit bytes).
//
// No message ever holds a secret: where one is involved, "SECRET" or
// "NULL" stands in its place.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "platform/base/format.h"

namespace sys {

inline constexpr const char *kInitLogPath = "/var/logs/protclassd_init.log";
inline constexpr const char *kFileLogPath = "/var/logs/protclassd.log";
inline constexpr size_t kFileLogLimit = 1048576;
inline constexpr size_t kEarlyBootLineLimit = 1024;

void KBLogWrite(const char *function, std::string message);

// Where messages go instead, while set (tests read them this way); null
// restores the daemon's own routine.
using KBLogRoutine = std::function<void(const char *function, const std::string &message)>;
void KBSetLogRoutine(KBLogRoutine routine);

template <class... A>
void KBLog(const char *function, std::string_view fmt, const A &...args) {
    KBLogWrite(function, platform::format(fmt, args...));
}

// The early-boot log file, appended to (made 0700 when missing); false when
// it cannot be opened.
bool KBOpenInitLog();
void KBCloseInitLog();
// From now on messages go to the daemon's log and its file log.
void KBOpenFileLog();
bool KBFileLogOpen();

// "SECRET" or "NULL", for log lines that mention a secret.
inline const char *KBSecretMark(const void *secret, size_t length) { return secret && length ? "SECRET" : "NULL"; }

}  // namespace sys
