#pragma once
// TicketDrawHost's service: draws a pass into an image for an entitled
// client, named by a file URL (with a sandbox extension the client issued
// for itself), by the bytes of a pass file, or by the unique ID of a pass in
// the pass library. Every render is one item of one work queue on the main
// queue, so no two renders change the passes UI framework's process-wide
// layout switches at once. A render by ID whose pass the library cannot
// describe yet waits for the next change of the pass set, at most the retry
// time-out (setting "RetryTimeout" of kTicketDrawHostDomain, 30 s), and then
// replies nothing. A change of language, locale, bold text or payment
// settings ends the process with status 0.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/notify/center.h"
#include "platform/passes/passes.h"
#include "platform/passes/work_queue.h"
#include "platform/proxy/interface.h"
#include "platform/proxy/listener.h"
#include "platform/runtime/runtime.h"

namespace notifications {

inline constexpr const char *kTicketDrawHostServiceName = "com.ovrin.TicketDrawHost";
inline constexpr const char *kTicketDrawHostClientEntitlement = "com.ovrin.ticketdrawhost.client";
inline constexpr const char *kTTKPassRenderingServiceProtocol = "TTKPassRenderingService";
inline constexpr const char *kTicketDrawHostDomain = "com.ovrin.TicketDrawHost";
inline constexpr const char *kLanguageChangedNotification = "com.ovrin.language.changed";
// The sandbox extension class a client issues for a pass file it hands over.
inline constexpr const char *kTicketDrawHostExtensionClass = "com.ovrin.app-sandbox.read";

// The interface of TTKPassRenderingService, for the service and its clients.
std::shared_ptr<platform::proxy::Interface> TTKPassRenderingServiceInterface();

class TTKTicketDrawHostImplementation : public platform::runtime::QFObject,
                                        public platform::proxy::ListenerDelegate {
  public:
    PLATFORM_RUNTIME_CLASS(TTKTicketDrawHostImplementation, platform::runtime::QFObject)
    using Id = platform::runtime::Id;
    using Reply = std::function<void(Id)>;

    struct Options {
        // The pass library renders by ID look in (the shared one when null).
        std::shared_ptr<platform::passes::TTKLibrary> library;
        // How long a render by ID waits for the pass set to change; the
        // setting's when absent.
        std::optional<std::chrono::milliseconds> retryTimeout;
        // Ends the process (its status); _exit when null.
        std::function<void(int)> exitProcess;
    };
    static std::shared_ptr<TTKTicketDrawHostImplementation> create(Options options);
    TTKTicketDrawHostImplementation() = default;
    ~TTKTicketDrawHostImplementation() override;

    bool listenerShouldAcceptNewConnection(const std::shared_ptr<platform::proxy::Listener> &listener,
                                           const std::shared_ptr<platform::proxy::Connection> &connection) override;

    // TTKPassRenderingService. width and height are numbers (points), compact
    // a number read as a boolean; each may be null.
    void renderPassAtURLWidthHeightCompactReply(Id url, Id width, Id height, Id compact, Reply reply);
    void renderPassWithDataWidthHeightCompactReply(Id data, Id width, Id height, Id compact, Reply reply);
    void renderPassWithIDWidthHeightCompactReply(Id uniqueID, Id width, Id height, Id compact, Reply reply);

    void passesChanged(const platform::notify::Notification &notification);
    void _handleLocaleChanged(const std::string &name);
    void _respondToLocaleOrLanguageOrLegibilityChanging(const std::string &name);

    const std::shared_ptr<platform::passes::TTKWorkQueue> &workQueue() const { return workQueue_; }
    // Renders by ID waiting for the pass set to change (main queue).
    size_t retryRenderBlockCount() const { return retryRenderBlocks_.size(); }

  private:
    struct Arguments {
        std::optional<double> width, height;
        std::optional<bool> compact;
    };
    struct RetryBlock {
        uint64_t number;
        std::function<void()> block;
    };
    static Arguments arguments(const Id &width, const Id &height, const Id &compact);
    void _renderPassWithIDWidthHeightCompactRetryIfFailedReply(const std::string &uniqueID, Arguments args,
                                                               bool retryIfFailed, Reply reply);
    void observe();

    Options options_;
    std::chrono::milliseconds retryTimeout_{30000};
    std::shared_ptr<platform::passes::TTKWorkQueue> workQueue_;
    // Kept on the main queue.
    std::vector<RetryBlock> retryRenderBlocks_;
    uint64_t nextRetry_ = 1;
    int languageToken_ = 0, paymentToken_ = 0, legibilityToken_ = 0, localeToken_ = 0;
    std::shared_ptr<platform::dispatch::Queue> notificationQueue_;
};

}  // namespace notifications
