#pragma once
// The installation helper's leveled log: one handle per process, opened by
// the helper at start-up with a threshold. Levels 3 (error), 5 (notice) and
// 7 (debug). An error or notice line is written when no handle is open or
// the threshold is at least its level; a debug line only when a handle is
// open at 7. Lines name the writing function and go to the platform log
// (subsystem "com.ovrin.bundleplacerd").

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/format.h"

namespace software {

inline constexpr int kBPLogError = 3;
inline constexpr int kBPLogNotice = 5;
inline constexpr int kBPLogDebug = 7;

// Opens (or re-opens) the process's handle under the name with a threshold.
void BPLogOpenHandle(std::string name, int threshold);
// From now on lines are also written to "bundle_placement_helper.log" in the
// folder, rotated at maxBytes, keeping that many old files.
void BPLogEnableDiskLogging(const std::string &folder, unsigned oldFiles, uint64_t maxBytes);
// Forgets the handle (tests).
void BPLogCloseHandle();
bool BPLogWouldWrite(int level);
void BPLogWrite(int level, std::string_view function, std::string message);

template <class... A>
void BPLog(int level, std::string_view function, std::string_view fmt, const A &...args) {
    if (BPLogWouldWrite(level)) BPLogWrite(level, function, platform::format(fmt, args...));
}

}  // namespace software

#define BP_LOG_ERROR(...) ::software::BPLog(::software::kBPLogError, __func__, __VA_ARGS__)
#define BP_LOG_NOTICE(...) ::software::BPLog(::software::kBPLogNotice, __func__, __VA_ARGS__)
#define BP_LOG_DEBUG(...) ::software::BPLog(::software::kBPLogDebug, __func__, __VA_ARGS__)
