#include "messaging/urlrelay/remote_url_request.h"

#include "platform/ipc/lifecycle.h"
#include "platform/log/log.h"
#include "platform/remoteurl/remote_url_format.h"
#include "platform/urlload/archived_objects.h"
#include "platform/urlload/errors.h"
#include "platform/urlload/network_manager.h"

namespace messaging {

namespace remoteurl = platform::remoteurl;
namespace urlload = platform::urlload;
using platform::Value;

namespace {

const char *yesNo(bool b) { return b ? "YES" : "NO"; }

}  // namespace

class IMRemoteURLRequestHandling::InFlight {
  public:
    std::optional<platform::ipc::Transaction> transaction{std::in_place};
    bool ended = false;
};

std::string IMProcessNameOfPeer(const platform::ipc::Connection &peer) {
    const std::string executable = peer.peer().executable;
    const size_t slash = executable.rfind('/');
    return slash == std::string::npos ? executable : executable.substr(slash + 1);
}

IMRemoteURLRequestHandling::IMRemoteURLRequestHandling(IMRemoteURLRequestHandlingConfiguration configuration)
    : configuration_(std::move(configuration)) {}

bool IMRemoteURLRequestHandling::admitPeer(const std::shared_ptr<platform::ipc::Connection> &peer) const {
    for (const auto &entitlement : configuration_.entitlements)
        if (peer->hasEntitlement(entitlement)) return true;
    std::string names;
    for (const auto &entitlement : configuration_.entitlements) names += (names.empty() ? "" : " or ") + entitlement;
    configuration_.remoteLoading.fault(configuration_.denyFormat, names, IMProcessNameOfPeer(*peer),
                                       static_cast<int>(peer->peer().pid()));
    peer->cancel();
    return false;
}

IMRemoteURLRequestMessage IMRemoteURLRequestHandling::decode(const Value &message, pid_t pid) const {
    const auto &log = configuration_.remoteLoading;
    // The message's lines go out together, in one write.
    platform::log::LineBatch lines;
    // The request's text with its body and header values could hold a
    // secret; the message is described by its keys and sizes only.
    if (log.writes(platform::log::Level::Info)) {
        std::string keys = "{";
        if (const auto *d = message.asDictionary())
            for (const auto &[key, value] : *d) {
                if (keys.size() > 1) keys += ", ";
                keys += key;
            }
        keys += '}';
        log.info("received message from peer(%d): %s", static_cast<int>(pid), keys);
    }
    IMRemoteURLRequestMessage decoded;
    if (const Value *r = message.get(remoteurl::kIMRemoteURLRequestKey); r && r->isData())
        decoded.request = urlload::unarchiveURLRequest(*r->asData());
    decoded.options = remoteurl::IMRemoteURLOptions::fromMessage(message);
    const auto &o = decoded.options;
    log.info("Decoded URL request: %@", decoded.request ? decoded.request->url().absoluteString() : std::string("(null)"));
    log.info(" Try force cell: %@", yesNo(o.forceCellularIfPossible));
    log.info(" Always force cell: %@", yesNo(o.alwaysForceCellular));
    log.info(" data usage identifier: %@", o.bundleIdentifierForDataUsage);
    log.info(" requireRLYHost: %@", yesNo(o.requireRLYHost));
    log.info(" shouldUsePipelining: %@", yesNo(o.shouldUsePipelining));
    log.info(configuration_.concurrentConnectionsFormat, o.concurrentConnections);
    log.info(" disableKeepAlive: %@", yesNo(o.disableKeepAlive));
    log.info(" keepAliveWifi: %@", static_cast<int64_t>(o.keepAliveWifi));
    log.info(" keepAliveCell: %@", static_cast<int64_t>(o.keepAliveCell));
    return decoded;
}

std::shared_ptr<IMRemoteURLRequestHandling::InFlight> IMRemoteURLRequestHandling::begin() {
    ++inFlight_;
    if (!configuration_.fastDormancyToken.empty())
        urlload::NetworkManager::sharedInstance().addFastDormancyDisableToken(configuration_.fastDormancyToken);
    return std::make_shared<InFlight>();
}

int64_t IMRemoteURLRequestHandling::reply(const std::shared_ptr<InFlight> &request,
                                          const std::shared_ptr<platform::ipc::Connection> &peer, const Value &message,
                                          const std::optional<urlload::URLRequest> &loaded,
                                          const remoteurl::IMRemoteURLOptions &options,
                                          remoteurl::IMRemoteURLResult result,
                                          const std::optional<std::string> &boundInterface) {
    const auto &log = configuration_.remoteLoading;
    {
        // The summary goes out in one write, before the reply.
        platform::log::LineBatch lines;
        log.info("Finished loading request: %@", loaded ? loaded->url().absoluteString() : std::string("(null)"));
        log.info(" Data Usage identifier: %@", options.bundleIdentifierForDataUsage);
        log.info("              Response: %@",
                 result.response ? result.response->description() : std::string("(null)"));
        log.info("     ResultData Length: %d", static_cast<int>(result.data ? result.data->size() : 0));
        log.info("            StatusCode: %d", static_cast<int>(result.statusCode));
        log.info("                 Error: %@", result.error ? result.error->description() : std::string("(null)"));
        if (boundInterface) log.info("       Bound interface: %@", *boundInterface);
        auto &network = urlload::NetworkManager::sharedInstance();
        log.info("     Cell Link Quality: %d",
                 network.linkQualityForInterfaceType(urlload::kNetworkInterfaceTypeCellular));
        log.info("     WiFi Link Quality: %d", network.linkQualityForInterfaceType(urlload::kNetworkInterfaceTypeWiFi));
    }

    Value reply = platform::ipc::createReply(message);
    if (reply.isDictionary()) {
        Value tooLarge = reply;
        std::move(result).writeTo(reply);  // only the body is handed over
        // A client that went away is no matter; a body past what one answer
        // carries fails the load, or the client would wait for an answer
        // that never comes.
        if (!peer->send(reply) && reply.get(remoteurl::kIMRemoteURLResultDataKey)) {
            remoteurl::IMRemoteURLResult failure;
            failure.response = std::move(result.response);
            failure.statusCode = result.statusCode;
            failure.error = urlload::makeURLError(urlload::kURLErrorDataLengthExceedsMaximum,
                                                  loaded ? loaded->url().absoluteString() : std::string(),
                                                  "the body is too large to be answered");
            failure.writeTo(tooLarge);
            peer->send(tooLarge);
        }
    }
    const int64_t before = inFlight_;
    if (request && !request->ended) {
        request->ended = true;
        request->transaction.reset();
        --inFlight_;
    }
    return before;
}

}  // namespace messaging
