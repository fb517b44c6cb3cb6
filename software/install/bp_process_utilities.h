#pragma once
// Plain functions the installation code shares: the counted resource
// assertion, the one Info.plist reader, a file's SHA-256, a queued task that
// holds an IPC transaction, and the last-resort crash on an exception.

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/dispatch/queue.h"
#include "platform/value/value.h"

namespace software {

void BPAssertHighResourceUsage();
void BPClearResourceAssertion();
int BPResourceAssertionCount();

// The bundle folder's Info.plist, whole (no keys) or only the keys named.
std::optional<platform::Value::Dictionary> BPLoadInfoPlist(const std::string &bundle,
                                                          const std::set<std::string> *keys);
// 64 lower-case hex digits; none when the file cannot be read.
std::optional<std::string> BPCreateSHA256Digest(const std::string &path);
// The reader underneath: chunks of at most 64 KiB up to the size the file
// had when opened; stops at the closure's first false.
bool _ReadFile(const std::string &path, const std::function<bool(const uint8_t *, size_t)> &chunk);
void BPRunTransactionalTask(const std::shared_ptr<platform::dispatch::Queue> &queue, std::function<void()> task);

// The report text for an exception (name from its type, reason from what()).
std::string BPCrashReportForException(const std::exception &exception, const std::string &threadName);
[[noreturn]] void BPCrashOnException(const std::exception &exception);

}  // namespace software
