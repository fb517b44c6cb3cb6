/*
 * Reaches the secure element through user clients of a device registry service.
 * registryHardwareManager finds the service and gives it to a RegistryManager, which opens each
 * passcode session on its own serial queue. A session keeps one connection until it ends and sends
 * its operations through call(), which turns the returned scalars into a Result. Queries about the
 * element itself go through info(), which opens and closes a connection each time.
 */
#include "platform/nearfield/framework/registry_hardware_manager.h"

#include <mutex>

#include "platform/devreg/devreg.h"
#include "platform/dispatch/queue.h"

namespace platform::nearfield {
namespace {

using namespace platform::devreg;
constexpr const char *kClass = "OvrinSecureElementPasscode";
// Size of the stack buffer for an answer's bytes; longer data cannot be taken in.
constexpr size_t kMaxAnswer = 256;

// Owns its connection; connect_ is 0 once the session has ended, and later operations answer
// kErrorSessionEnded.
class RegistrySession : public PasscodeSession {
  public:
    explicit RegistrySession(io_connect_t connect) : connect_(connect) {}
    // Dropping the last reference closes the connection even if nobody called endSession.
    ~RegistrySession() override { endSession(); }

    Result allocateSlotAuthorizingUserAuthorizingUserTokenOutTokenOutWriteCount(uint8_t slot, uint8_t user,
                                                                                  const Bytes *token, Bytes *outToken,
                                                                                  uint32_t *count) override {
        return call(1, {slot, user}, token, outToken, count);
    }
    Result deriveUserHashOutDataOutWriteCount(uint8_t slot, const Bytes &hash, Bytes *out, uint32_t *count) override {
        return call(2, {slot}, &hash, out, count);
    }
    Result resetCounterUserTokenOutWriteCount(uint8_t slot, const Bytes &token, uint32_t *count) override {
        return call(3, {slot}, &token, nullptr, count);
    }
    Result authorizeUpdateSlotIndexUserTokenOutWriteCount(bool yes, uint8_t slot, const Bytes *token,
                                                              uint32_t *count) override {
        // The flag travels first, as 1 or 0: authorizing slot 3 sends {1, 3}.
        return call(4, {yes ? 1u : 0u, slot}, token, nullptr, count);
    }
    Result deleteSlotOutWriteCount(uint8_t slot, uint32_t *count) override {
        return call(5, {slot}, nullptr, nullptr, count);
    }
    Result getDataUpdateKUDOutWriteLimitOutWriteCount(Bytes *map, uint8_t *update, uint32_t *limit,
                                                          uint32_t *count) override {
        std::vector<uint64_t> extra;
        Result r = call(6, {}, nullptr, map, count, &extra);
        // The scalars past the first three arrive in extra. An answer of {0, 0x9000, 12, 500, 3}
        // gives count 12, limit 500 and update 3. A failed call leaves extra empty, so limit reads
        // 0 and update kNoUser.
        if (limit) *limit = extra.size() > 0 ? static_cast<uint32_t>(extra[0]) : 0;
        if (update) *update = extra.size() > 1 ? static_cast<uint8_t>(extra[1]) : kNoUser;
        return r;
    }
    void endSession() override {
        std::lock_guard lock(mutex_);
        if (connect_) IOServiceClose(connect_);
        // Clearing the handle makes a second endSession harmless and keeps the connection from
        // being closed twice.
        connect_ = 0;
    }

  private:
    // Scalars out: error, status, write count, then the rest.
    Result call(uint32_t selector, std::vector<uint64_t> in, const Bytes *structure, Bytes *out, uint32_t *count,
                    std::vector<uint64_t> *extra = nullptr) {
        // Held for the whole exchange, so endSession on another thread waits and cannot close the
        // connection under a running call.
        std::lock_guard lock(mutex_);
        if (!connect_) return {kErrorSessionEnded, kStatusNone};
        uint64_t scalars[6] = {};
        uint32_t scalarCount = 6;
        uint8_t buffer[kMaxAnswer];
        size_t length = sizeof buffer;
        const IOReturn r = IOConnectCallMethod(connect_, selector, in.data(), static_cast<uint32_t>(in.size()),
                                               structure ? structure->data() : nullptr, structure ? structure->size() : 0,
                                               scalars, &scalarCount, buffer, &length);
        // Fewer than three scalars cannot carry error, status and write count, so a short answer
        // counts as a lost session. The caller's outputs stay untouched.
        if (r != kIOReturnSuccess || scalarCount < 3) return {kErrorSessionEnded, kStatusNone};
        // Outputs are filled even when the element's own status reports a failure, so callers
        // check the Result first.
        if (out) *out = Bytes(buffer, buffer + std::min(length, sizeof buffer));
        if (count) *count = static_cast<uint32_t>(scalars[2]);
        if (extra) extra->assign(scalars + 3, scalars + scalarCount);
        return {static_cast<uint32_t>(scalars[0]), static_cast<uint16_t>(scalars[1])};
    }

    std::mutex mutex_;
    io_connect_t connect_;
};

class RegistryManager : public HardwareManager {
  public:
    explicit RegistryManager(io_service_t service)
        : service_(service), queue_(dispatch::Queue::createSerial("com.ovrin.platform.nearfield.sessions")) {}
    // Releases the service reference handed over at construction.
    ~RegistryManager() override { IOObjectRelease(service_); }

    void startPasscodeSession(SessionCompletion completion) override {
        const io_service_t service = service_;
        // Opening happens on the queue, so the caller returns at once and the completion runs
        // there; its error text is empty on success.
        queue_->async([service, completion] {
            io_connect_t connect = 0;
            const IOReturn r = IOServiceOpen(service, 0, &connect);
            if (r != kIOReturnSuccess) completion(nullptr, "the secure element refused the session");
            else completion(std::make_shared<RegistrySession>(connect), {});
        });
    }
    bool preWarm() override {
        auto s = info(8);
        return s && !s->empty() && (*s)[0] == 1;
    }
    std::optional<std::vector<uint64_t>> secureElementBootHistory() override {
        auto s = info(7);
        // The fourth scalar tells whether the third holds a history: {5, 9, 77, 1} gives {77},
        // while {5, 9, 77, 0} gives none.
        if (!s || s->size() < 4 || (*s)[3] == 0) return std::nullopt;
        return std::vector<uint64_t>{(*s)[2]};
    }
    std::optional<EmbeddedSecureElement> embeddedSecureElement() override {
        auto s = info(7);
        if (!s || s->size() < 2) return std::nullopt;
        return EmbeddedSecureElement{static_cast<uint32_t>((*s)[0]), static_cast<uint32_t>((*s)[1])};
    }

  private:
    // A read-only query on a connection of its own.
    std::optional<std::vector<uint64_t>> info(uint32_t selector) {
        io_connect_t connect = 0;
        if (IOServiceOpen(service_, 0, &connect) != kIOReturnSuccess) return std::nullopt;
        uint64_t scalars[4] = {};
        uint32_t n = 4;
        const IOReturn r = IOConnectCallScalarMethod(connect, selector, nullptr, 0, scalars, &n);
        // Closed before the result is examined, so a failed query does not leak its connection.
        IOServiceClose(connect);
        if (r != kIOReturnSuccess) return std::nullopt;
        // n now holds how many scalars came back, which is why callers check the size before
        // indexing.
        return std::vector<uint64_t>(scalars, scalars + n);
    }

    io_service_t service_;
    std::shared_ptr<dispatch::Queue> queue_;
};

}  // namespace

std::shared_ptr<HardwareManager> registryHardwareManager() {
    const devreg::io_service_t service =
        devreg::IOServiceGetMatchingService(devreg::kIOMasterPortDefault, devreg::IOServiceMatching(kClass));
    // No reference was obtained here, so there is nothing to release.
    if (!service) return nullptr;
    return std::make_shared<RegistryManager>(service);
}

}  // namespace platform::nearfield
