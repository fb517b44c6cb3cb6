#pragma once
// The speech service across processes: a speech service (a bundle's
// principal class, through TTSSpeechService) served by object proxy to
// peers with the client entitlement. A client names each request by a
// number of its own and hears of it on the object it exports
// (TTSSpeechServiceClient). A request crosses as a dictionary:
//   "id" (integer), "text" (string, at most kMaxServiceTextBytes of UTF-8),
//   "language", "voiceName" (strings), "rate", "pitch", "volume" (numbers),
//   "footprint", "gender" (integers), "outputPath" (a device path inside
//   the client's output folder, below); in place of "text", an
//   "attributedText" dictionary: "string" (bounded as "text") and "runs",
//   an array of at most kMaxServiceTextRuns dictionaries "location",
//   "length" (UTF-16 units inside the string) and "attributes" (names to
//   strings, at most kMaxServiceRunAttributes, each bounded as a name).
// A client's output folder is "/var/mobile/Library/Speech/Output/<its
// program's file name>" under the data root: a WAVE file is written only
// there, never through a link. A client that goes away has its requests
// stopped at once.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/proxy/interface.h"
#include "platform/proxy/listener.h"
#include "platform/runtime/runtime.h"
#include "platform/speech/speech_framework.h"

namespace platform::speech {

inline constexpr const char *kSpeechServiceName = "com.ovrin.corvel-speechd";
inline constexpr const char *kSpeechServiceClientEntitlement = "com.ovrin.corvel-speechd.client";
inline constexpr const char *kSpeechServiceProtocol = "TTSSpeechServiceRemote";
inline constexpr const char *kSpeechServiceClientProtocol = "TTSSpeechServiceClient";
inline constexpr const char *kSpeechOutputFolder = "/var/mobile/Library/Speech/Output";
inline constexpr size_t kMaxServiceTextBytes = 64 * 1024;
inline constexpr size_t kMaxServiceNameBytes = 256;
inline constexpr size_t kMaxServiceTextRuns = 4096;
inline constexpr size_t kMaxServiceRunAttributes = 16;
// Requests of one client queued or being spoken at once.
inline constexpr size_t kMaxRequestsPerClient = 16;

// Calls the service takes:
//   startSpeechRequest:reply:         (dictionary) → (accepted: bool number)
//   pauseSpeechRequest:atMark:        (id, mark)
//   continueSpeechRequest:            (id)
//   stopSpeechRequest:atMark:         (id, mark)
//   getSpeechIsActiveReply:           → (bool number)
//   getVoicesForLanguage:reply:       (language) → (array of dictionaries:
//                                     "name", "identifier", "language",
//                                     "gender", "footprint")
std::shared_ptr<proxy::Interface> TTSSpeechServiceRemoteInterface();
// Calls the client takes, each with the request's id first:
//   speechRequestDidStart:
//   speechRequest:mark:didStartAt:length:
//   speechRequestDidPause:
//   speechRequestDidContinue:
//   speechRequest:didStopWithSuccess:phonemes:errorCode:   (code 0 for none)
std::shared_ptr<proxy::Interface> TTSSpeechServiceClientInterface();

// A peer's output folder as a device path, from its program's path; none
// for a name that cannot be a folder.
std::optional<std::string> speechOutputFolderForProgram(const std::string &executable);

// One client connection: its requests by their numbers. The listener makes
// one per accepted peer; its methods are the service's calls.
class SpeechClientSession : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(SpeechClientSession, runtime::QFObject)

    std::shared_ptr<TTSSpeechService> service;
    runtime::Id serviceObject;
    std::weak_ptr<proxy::Connection> connection;
    std::optional<std::string> outputFolder;  // device path
    std::string who;

    void startSpeechRequestReply(runtime::Id request, std::function<void(runtime::Id)> reply);
    void pauseSpeechRequestAtMark(runtime::Id identifier, runtime::Id mark);
    void continueSpeechRequest(runtime::Id identifier);
    void stopSpeechRequestAtMark(runtime::Id identifier, runtime::Id mark);
    void getSpeechIsActiveReply(std::function<void(runtime::Id)> reply);
    void getVoicesForLanguageReply(runtime::Id language, std::function<void(runtime::Id)> reply);
    // The client went away: what it asked for ends now.
    void stopAll();

  private:
    std::shared_ptr<TTSSpeechRequest> requestFor(const runtime::Id &identifier);
    std::optional<std::string> hostOutputPath(const std::string &devicePath);
    void tell(const char *selector, std::vector<runtime::Id> arguments);

    std::mutex mutex_;
    std::map<int64_t, std::shared_ptr<TTSSpeechRequest>> requests_;
};

class SpeechServiceHost : public runtime::QFObject, public proxy::ListenerDelegate {
  public:
    PLATFORM_RUNTIME_CLASS(SpeechServiceHost, runtime::QFObject)
    // owner keeps the service's object alive; service is its protocol.
    static std::shared_ptr<SpeechServiceHost> createWithService(runtime::Id owner,
                                                                std::shared_ptr<TTSSpeechService> service);
    SpeechServiceHost() = default;

    bool listenerShouldAcceptNewConnection(const std::shared_ptr<proxy::Listener> &listener,
                                           const std::shared_ptr<proxy::Connection> &connection) override;

    const std::shared_ptr<TTSSpeechService> &service() const { return service_; }

  private:
    runtime::Id owner_;
    std::shared_ptr<TTSSpeechService> service_;
};

}  // namespace platform::speech
