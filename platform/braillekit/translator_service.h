#pragma once
// The braille translator service: one translator (a bundle's principal
// class, through SCROBrailleTranslatorProtocol) served by object proxy to
// peers with the client entitlement. Calls run one at a time, as a
// translator serves its caller serially. Texts cross as strings, booleans
// as numbers, location maps as data of little-endian 32-bit entries.

#include <cstddef>
#include <memory>
#include <mutex>

#include "platform/braillekit/translator_protocol.h"
#include "platform/proxy/interface.h"
#include "platform/proxy/listener.h"
#include "platform/runtime/runtime.h"

namespace platform::braillekit {

inline constexpr const char *kBrailleTranslatorServiceName = "com.ovrin.corvel-brailled";
inline constexpr const char *kBrailleTranslatorClientEntitlement = "com.ovrin.corvel-brailled.client";
inline constexpr const char *kBrailleTranslatorServiceProtocol = "SCROBrailleTranslatorService";
// Longest text (UTF-8 bytes) and table key a call may carry.
inline constexpr size_t kMaxServiceTextBytes = 64 * 1024;
inline constexpr size_t kMaxServiceTableKeyBytes = 256;

std::shared_ptr<proxy::Interface> SCROBrailleTranslatorServiceInterface();

class BrailleTranslatorService : public runtime::QFObject, public proxy::ListenerDelegate {
  public:
    PLATFORM_RUNTIME_CLASS(BrailleTranslatorService, runtime::QFObject)
    using Id = runtime::Id;

    // owner keeps the translator's object alive; translator is its protocol.
    static std::shared_ptr<BrailleTranslatorService> createWithTranslator(Id owner,
                                                                          std::shared_ptr<SCROBrailleTranslatorProtocol> translator);
    BrailleTranslatorService() = default;

    bool listenerShouldAcceptNewConnection(const std::shared_ptr<proxy::Listener> &listener,
                                           const std::shared_ptr<proxy::Connection> &connection) override;

    void interfaceVersionWithReply(std::function<void(Id)> reply);
    // Replies with the active table's key (null for none) and its three
    // support flags: contracted, eight-dot, technical, as one number each
    // bit 0, 1, 2.
    void setActiveTableReply(Id key, std::function<void(Id, Id)> reply);
    void activeTableWithReply(std::function<void(Id, Id)> reply);
    // Replies with the result (null for the translator's nil) and, when
    // wantLocations is true, its location map.
    void printBrailleForTextContractedEightDotLocationsReply(Id text, Id contracted, Id eightDot, Id wantLocations,
                                                             std::function<void(Id, Id)> reply);
    void textForPrintBrailleContractedEightDotLocationsReply(Id braille, Id contracted, Id eightDot, Id wantLocations,
                                                             std::function<void(Id, Id)> reply);
    void printBrailleForTechnicalTextLocationsReply(Id text, Id wantLocations, std::function<void(Id, Id)> reply);

  private:
    Id flags() const;
    Id owner_;
    std::shared_ptr<SCROBrailleTranslatorProtocol> translator_;
    std::mutex mutex_;
};

// Location maps as they cross.
std::vector<uint8_t> encodeLocationMap(const std::vector<uint32_t> &map);
std::vector<uint32_t> decodeLocationMap(const std::vector<uint8_t> &data);

}  // namespace platform::braillekit
