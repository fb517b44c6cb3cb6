#pragma once
// The free-space service: asked to make a number of bytes available on a
// volume, it answers once whether they are, and how many bytes the volume
// has free. Here nothing is purged: the answer is what statvfs says of the
// volume holding the path (the data root by default), less what a test cap
// leaves.
//
// Test cap: CORVEL_FREE_SPACE_CAP (bytes, read at each request) or
// setTestCap() limits the bytes reported free, so a test can make any
// request be refused without filling a disk. setResponderForTesting()
// replaces the answer altogether (a service that is slow, fails or never
// answers).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/queue.h"
#include "platform/value/error.h"

namespace platform::freespace {

inline constexpr const char *kTestCapVariable = "CORVEL_FREE_SPACE_CAP";

inline constexpr const char *kErrorDomain = "com.ovrin.platform.freespace";
enum ErrorCode : int64_t {
    kErrorVolume = 1,    // the volume cannot be examined (user info "errno")
    kErrorTimedOut = 2,  // no answer within the caller's time-out
};

struct Answer {
    bool granted = false;
    uint64_t availableBytes = 0;
};

using Completion = std::function<void(const std::optional<Answer> &answer, const std::optional<Error> &error)>;
// A responder answers a request (bytes, volume path) by calling the
// completion once, from any thread, or never.
using Responder = std::function<void(uint64_t bytes, const std::string &volume, Completion completion)>;

// Bytes free for an unprivileged writer on the volume holding path (the
// data root when empty), after the test cap.
std::optional<uint64_t> availableBytes(const std::string &path = {}, Error *error = nullptr);

// Asks for bytes on the volume; the completion runs once on queue (the
// global queue when null). Effort levels are accepted and have no effect.
void requestAvailableSpace(uint64_t bytes, const std::string &volume, int effort,
                           std::shared_ptr<dispatch::Queue> queue, Completion completion);
// The same, waiting at most timeout for the answer (kErrorTimedOut then).
std::optional<Answer> requestAvailableSpaceSync(uint64_t bytes, const std::string &volume, int effort,
                                                std::chrono::nanoseconds timeout, Error *error = nullptr);

// In-process test controls; nullopt / null restore the real behaviour.
void setTestCap(std::optional<uint64_t> bytes);
void setResponderForTesting(Responder responder);

}  // namespace platform::freespace
