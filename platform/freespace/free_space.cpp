/*
 * Measures the free bytes of a volume and grants a request when they cover it. The asynchronous
 * request goes to an installed responder or measures on the global queue, and both routes end in
 * one wrapped completion. The synchronous request measures on the calling thread unless a
 * responder is installed, when it goes through the asynchronous one and waits. Cap and responder
 * are process-wide; they are copied out under one mutex, so neither statvfs nor a responder runs
 * while it is held.
 */
#include "platform/freespace/free_space.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "platform/dispatch/group.h"
#include "platform/paths/paths.h"

namespace platform::freespace {
namespace {

std::mutex gMutex;
std::optional<uint64_t> gTestCap;
Responder gResponder;

// Text that is empty, too large or followed by other characters means no cap, not a cap of zero:
// "4096" caps at 4096, "4096k" is ignored, "0" leaves nothing free.
std::optional<uint64_t> environmentCap() {
    const char *text = std::getenv(kTestCapVariable);
    if (!text || !*text) return std::nullopt;
    char *end = nullptr;
    // strtoull reports overflow through errno but does not clear it on success, so an older error
    // would otherwise reject a good number.
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (errno != 0 || !end || *end != '\0') return std::nullopt;
    return static_cast<uint64_t>(v);
}

}  // namespace

std::optional<uint64_t> availableBytes(const std::string &path, Error *error) {
    const std::string volume = path.empty() ? paths::root() : path;
    struct statvfs vfs {};
    if (::statvfs(volume.c_str(), &vfs) != 0) {
        const int err = errno;
        setError(error, Error(kErrorDomain, kErrorVolume,
                              {{Error::kDescriptionKey, Value("cannot examine the volume of " + volume)},
                               {"errno", Value(err)}}));
        return std::nullopt;
    }
    // f_bavail counts units of f_frsize; the block size stands in where the file system gives
    // zero.
    const uint64_t unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
    uint64_t available = uint64_t(vfs.f_bavail) * unit;
    std::optional<uint64_t> cap;
    {
        std::lock_guard lock(gMutex);
        cap = gTestCap;
    }
    // The cap set in the process wins over the environment's. Either can only lower the figure:
    // with 10000 bytes free, a cap of 4096 gives 4096 and one of 20000 still gives 10000.
    if (!cap) cap = environmentCap();
    if (cap && *cap < available) available = *cap;
    return available;
}

void requestAvailableSpace(uint64_t bytes, const std::string &volume, int effort,
                           std::shared_ptr<dispatch::Queue> queue, Completion completion) {
    (void)effort;
    if (!queue) queue = dispatch::Queue::global();
    Responder responder;
    {
        std::lock_guard lock(gMutex);
        responder = gResponder;
    }
    // Whoever answers, the caller hears it on its queue, once.
    auto once = std::make_shared<std::once_flag>();
    // Copies of this function share one flag, so a responder's second answer is dropped. The
    // answer is captured by value because the references may be gone when the queue runs the
    // block.
    Completion deliver = [queue, completion, once](const std::optional<Answer> &a, const std::optional<Error> &e) {
        std::call_once(*once, [&] { queue->async([completion, a, e] { completion(a, e); }); });
    };
    if (responder) {
        responder(bytes, volume, deliver);
        return;
    }
    dispatch::Queue::global()->async([bytes, volume, deliver] {
        Error error;
        auto available = availableBytes(volume, &error);
        if (!available) return deliver(std::nullopt, error);
        deliver(Answer{*available >= bytes, *available}, std::nullopt);
    });
}

std::optional<Answer> requestAvailableSpaceSync(uint64_t bytes, const std::string &volume, int effort,
                                                std::chrono::nanoseconds timeout, Error *error) {
    (void)effort;
    // Owned jointly with the completion, so an answer that comes after the time-out still writes
    // to live memory.
    struct Result {
        std::mutex mutex;
        std::optional<Answer> answer;
        std::optional<Error> error;
        dispatch::Semaphore done{0};
    };
    Responder responder;
    {
        std::lock_guard lock(gMutex);
        responder = gResponder;
    }
    if (!responder) {
        // The volume answers at once: no need to wait on another thread.
        auto available = availableBytes(volume, error);
        if (!available) return std::nullopt;
        return Answer{*available >= bytes, *available};
    }
    auto result = std::make_shared<Result>();
    requestAvailableSpace(bytes, volume, 0, dispatch::Queue::global(),
                          [result](const std::optional<Answer> &a, const std::optional<Error> &e) {
                              {
                                  std::lock_guard lock(result->mutex);
                                  result->answer = a;
                                  result->error = e;
                              }
                              // Signalled after the result is stored, so the woken waiter finds it
                              // complete.
                              result->done.signal();
                          });
    if (!result->done.wait(timeout)) {
        setError(error, Error::make(kErrorDomain, kErrorTimedOut, "the free-space service did not answer in time"));
        return std::nullopt;
    }
    std::lock_guard lock(result->mutex);
    if (!result->answer) {
        // A responder that gives neither answer nor error is reported as kErrorVolume.
        setError(error, result->error.value_or(Error::make(kErrorDomain, kErrorVolume, "no answer")));
        return std::nullopt;
    }
    return result->answer;
}

void setTestCap(std::optional<uint64_t> bytes) {
    std::lock_guard lock(gMutex);
    gTestCap = bytes;
}

void setResponderForTesting(Responder responder) {
    std::lock_guard lock(gMutex);
    // Requests that have already copied the old responder keep using it.
    gResponder = std::move(responder);
}

}  // namespace platform::freespace
