#pragma once
// soundprintsvc's objects: the listener's delegate, which serves holders of
// kSoundprintEntitlement, the exported object of each connection, and the
// extractor it streams audio into. Each connection has its own extractor;
// nothing is shared between connections and nothing is written to disk.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "assistant/services/soundprint/xeph_sigx.h"
#include "platform/ipc/limits.h"
#include "platform/proxy/interface.h"
#include "platform/proxy/listener.h"
#include "platform/runtime/boxes.h"
#include "platform/runtime/runtime.h"

namespace assistant::soundprint {

inline constexpr const char *kSoundprintServiceName = "com.ovrin.veyra.soundprintsvc";
inline constexpr const char *kSoundprintEntitlement = "com.ovrin.veyra.soundprintsvc";
inline constexpr const char *kASXSignatureExtracting = "ASXSignatureExtracting";
// Each front holds several megabytes: one process may hold only a few.
inline constexpr size_t kMaxConnectionsPerProcess = 4;
inline constexpr size_t kMaxConnections = 16;
// A stream holds at most this much audio; later appends are refused.
inline constexpr uint32_t kMaxStreamSeconds = 30 * 60;

std::shared_ptr<platform::proxy::Interface> ASXSignatureExtractingInterface();
// The listener limits the service runs with.
platform::ipc::Limits soundprintListenerLimits(platform::ipc::Limits base);

class ASXExtractor {
  public:
    explicit ASXExtractor(uint32_t maxStreamSeconds = kMaxStreamSeconds) : maxStreamSeconds_(maxStreamSeconds) {}
    ASXExtractor(const ASXExtractor &) = delete;
    ASXExtractor &operator=(const ASXExtractor &) = delete;

    // A different rate drops the front and the audio it holds.
    void setSampleRate(int32_t rate);
    int32_t sampleRate() const { return sampleRate_; }
    // data: signed 16-bit mono samples in the machine's byte order; at most
    // sampleCount whole samples are read (a negative count reads none).
    void appendAcousticData(std::span<const uint8_t> data, int32_t sampleCount);
    // The legacy signature of the audio so far; empty without a front.
    std::optional<std::vector<uint8_t>> currentSignature();
    void reset();

  private:
    XEPH_SIGX *_sigx();

    const uint32_t maxStreamSeconds_;
    int32_t sampleRate_ = 8000;
    std::unique_ptr<XEPH_SIGX> front_;
    uint64_t streamed_ = 0;  // samples the front took since it started over
    bool capLogged_ = false;
    std::vector<int16_t> scratch_;
};

// The exported object of one connection; its messages arrive one at a time
// on the connection's queue.
class ASXConnection : public platform::runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(ASXConnection, platform::runtime::QFObject)
    using Reply = std::function<void(platform::runtime::Id)>;

    void setSampleRate(int32_t rate);
    void appendAcousticDataSampleCount(std::shared_ptr<platform::runtime::QFData> data, int32_t sampleCount);
    void getSignature(Reply reply);
    void reset();

  private:
    ASXExtractor &extractor();

    std::unique_ptr<ASXExtractor> extractor_;
};

class ASXListenerDelegate : public platform::proxy::ListenerDelegate {
  public:
    bool listenerShouldAcceptNewConnection(const std::shared_ptr<platform::proxy::Listener> &listener,
                                           const std::shared_ptr<platform::proxy::Connection> &connection) override;
};

}  // namespace assistant::soundprint
