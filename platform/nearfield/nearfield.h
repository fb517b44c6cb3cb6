#pragma once
// The near-field framework as its clients see it: the shared hardware
// manager, sessions with the embedded secure element's passcode
// application, and what the element tells of itself. The framework's code
// is a module, loaded at run time from where the system installs it
// (kFrameworkPath); a device without it, or whose element the framework
// cannot find, has no shared manager and the feature is absent.
//
// Every operation of the passcode application answers (error, status word):
// success is error 0 with status 0x9000. Slot byte 0xEE stands for "no
// user", in arguments and in the slot map.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::nearfield {

inline constexpr uint16_t kStatusSuccess = 0x9000;
inline constexpr uint16_t kStatusNoApplet = 0x6A82;
inline constexpr uint16_t kStatusRestrictedMode = 0x66A5;
inline constexpr uint16_t kStatusUnexpectedSentinel = 0x6A80;
inline constexpr uint16_t kStatusUnexpectedEndOfLife = 0x6A84;
inline constexpr uint16_t kStatusNone = 0xFFFF;
inline constexpr uint8_t kNoUser = 0xEE;
inline constexpr size_t kSlotCount = 10;
inline constexpr size_t kTokenSize = 16;
inline constexpr size_t kUserHashSize = 32;

// Framework errors.
enum : uint32_t {
    kErrorNone = 0,
    kErrorSessionEnded = 7,  // transient: the session went away
    kErrorBadArgument = 8,
};

struct Result {
    uint32_t error = kErrorNone;
    uint16_t status = kStatusSuccess;
    bool ok() const { return error == kErrorNone && status == kStatusSuccess; }
};

// One session with the passcode application; operations on an ended
// session answer kErrorSessionEnded.
class PasscodeSession {
  public:
    virtual ~PasscodeSession();
    virtual Result allocateSlotAuthorizingUserAuthorizingUserTokenOutTokenOutWriteCount(
        uint8_t slot, uint8_t authorizingUser, const Bytes *token, Bytes *outToken, uint32_t *outWriteCount) = 0;
    virtual Result deriveUserHashOutDataOutWriteCount(uint8_t slot, const Bytes &userHash, Bytes *outData,
                                                      uint32_t *outWriteCount) = 0;
    virtual Result resetCounterUserTokenOutWriteCount(uint8_t slot, const Bytes &userToken, uint32_t *outWriteCount) = 0;
    virtual Result authorizeUpdateSlotIndexUserTokenOutWriteCount(bool authorize, uint8_t slot, const Bytes *userToken,
                                                                  uint32_t *outWriteCount) = 0;
    virtual Result deleteSlotOutWriteCount(uint8_t slot, uint32_t *outWriteCount) = 0;
    virtual Result getDataUpdateKUDOutWriteLimitOutWriteCount(Bytes *slotMap, uint8_t *updateKUD, uint32_t *outWriteLimit,
                                                              uint32_t *outWriteCount) = 0;
    virtual void endSession() = 0;
};

struct EmbeddedSecureElement {
    uint32_t hardwareType = 0;
    uint32_t sequenceCounter = 0;
};

class HardwareManager {
  public:
    virtual ~HardwareManager();
    // The completion runs once, on a queue of the framework's, with a
    // session or an error text; it may never run when the element is silent.
    using SessionCompletion = std::function<void(std::shared_ptr<PasscodeSession>, const std::string &error)>;
    virtual void startPasscodeSession(SessionCompletion completion) = 0;
    virtual bool preWarm() = 0;
    virtual std::optional<std::vector<uint64_t>> secureElementBootHistory() = 0;
    virtual std::optional<EmbeddedSecureElement> embeddedSecureElement() = 0;
};

// The framework bundle (a device path) and the C entry point its module
// exports, which fills in the framework's manager (null without an element).
inline constexpr const char *kFrameworkPath = "/System/Library/PrivateFrameworks/Fieldlink.framework";
inline constexpr const char *kFrameworkEntryPoint = "FieldlinkCopySharedHardwareManager";
using FrameworkEntryPoint = void(std::shared_ptr<HardwareManager> *manager);

inline constexpr const char *kErrorDomain = "com.ovrin.platform.nearfield";
enum LoadError : int64_t {
    kLoadErrorNotInstalled = 1,  // no framework bundle at kFrameworkPath
    kLoadErrorNotLoaded = 2,     // its module did not load, or lacks the entry point
    kLoadErrorNoElement = 3,     // the framework found no secure element
};

// The process-wide manager; null while none was loaded or put in place.
std::shared_ptr<HardwareManager> sharedHardwareManager();
// The shared manager, loading the framework first (from kFrameworkPath
// under the data root) when there is none yet; null, with the reason, when
// it cannot be had. Loading adds that bundle, and nothing wider, to the
// folders the process loads code from.
std::shared_ptr<HardwareManager> loadSharedHardwareManager(Error *error = nullptr);
// Tests put a manager of their own in place (null: none).
void setSharedHardwareManager(std::shared_ptr<HardwareManager> manager);

}  // namespace platform::nearfield
