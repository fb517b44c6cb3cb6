#include "companion/appchannel/acd_private_client.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "companion/appchannel/acd_payload.h"
#include "companion/appchannel/acd_proto_messages.h"
#include "platform/appconnect/ac_interfaces.h"
#include "platform/appconnect/ac_paths.h"
#include "platform/appconnect/ac_sandbox.h"
#include "platform/appconnect/ac_transfers.h"
#include "platform/appconnect/ac_values.h"
#include "platform/archive/error_object.h"
#include "platform/base/format.h"
#include "platform/dispatch/queue.h"
#include "platform/log/log.h"
#include "platform/sandbox/sandbox.h"
#include "platform/value/error.h"

namespace companion {

using platform::Error;
using platform::Value;
using platform::runtime::Id;
using platform::runtime::QFString;
namespace ac = platform::appconnect;
using Str = std::shared_ptr<QFString>;

namespace {

const platform::log::Handle &plog() {
    static const auto *h = new platform::log::Handle("com.ovrin.appchanneld", "private");
    return *h;
}

Error posix(int64_t code, const std::string &what) { return Error::make(platform::kPOSIXErrorDomain, code, what); }

std::optional<std::string> text(const Str &s) { return s ? std::optional<std::string>(s->string()) : std::nullopt; }

// The private daemon interface, exported on the peer's connection.
class ACDPrivateClientExport : public platform::runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(ACDPrivateClientExport, platform::runtime::QFObject)
    ACDPrivateClientExport() = default;
    explicit ACDPrivateClientExport(std::weak_ptr<ACDPrivateClient> client) : client_(std::move(client)) {}

    void fakeIncomingPayload(Str subService, Str type, std::shared_ptr<platform::runtime::QFData> data, Str resource,
                             Str token, std::function<void(Id)> reply) {
        std::weak_ptr<ACDPrivateClient> weak = client_;
        platform::dispatch::Queue::main()->async([=] {
            auto c = weak.lock();
            auto answer = [reply](const std::optional<Error> &e) {
                if (reply) reply(e ? std::make_shared<platform::archive::QFError>(*e) : nullptr);
            };
            if (!c) return answer(posix(ENOTCONN, "not connected"));
            std::optional<platform::Bytes> clientData;
            if (data) clientData = data->bytes();
            c->fakeIncomingPayloadOnSubServiceOfTypeClientDataResourceResourceSandboxTokenCompletionHandler(
                text(subService).value_or(""), text(type).value_or(""), clientData, text(resource),
                text(token).value_or(""), answer);
        });
    }
    void reconnect() {
        std::weak_ptr<ACDPrivateClient> weak = client_;
        platform::dispatch::Queue::main()->async([weak] {
            if (auto c = weak.lock()) c->reconnect();
        });
    }

  private:
    std::weak_ptr<ACDPrivateClient> client_;
};

PLATFORM_RUNTIME_REGISTER(ACDPrivateClientExport) {
    c.method<&ACDPrivateClientExport::fakeIncomingPayload>(
        "fakeIncomingPayloadOnSubService:ofType:clientData:resource:resourceSandboxToken:completionHandler:");
    c.method<&ACDPrivateClientExport::reconnect>("reconnect");
}

// A fresh file of the daemon's own, made exclusively.
std::optional<std::string> writeFreshFile(const std::string &folder, const platform::Bytes &data, Error *error) {
    if (!ac::ACCreateDirectoryAtURL(folder, error)) return std::nullopt;
    const std::string path = folder + ac::ACNewIdentifier() + "-" + ac::ACUserInfoTransferWireDataFileName;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        platform::setError(error, posix(errno, "cannot create " + path));
        return std::nullopt;
    }
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    const bool ok = done == data.size() && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok) {
        ::unlink(path.c_str());
        platform::setError(error, posix(EIO, "cannot write " + path));
        return std::nullopt;
    }
    return path;
}

}  // namespace

std::shared_ptr<ACDPrivateClient> ACDPrivateClient::create() { return std::make_shared<ACDPrivateClient>(Private{}); }

void ACDPrivateClient::setConnection(const std::shared_ptr<platform::proxy::Connection> &connection) {
    if (connection == connection_) return;
    connection_ = connection;
    if (!connection_) return;
    connection_->setExportedInterface(ac::ACPrivateDaemonInterface());
    connection_->setExportedObject(std::make_shared<ACDPrivateClientExport>(weak_from_this()));
    connection_->setRemoteObjectInterface(ac::ACPrivateClientInterface());
    std::weak_ptr<ACDPrivateClient> weak = weak_from_this();
    connection_->setInterruptionHandler([weak] {
        auto c = weak.lock();
        if (!c) return;
        plog().debug("NBX connection interrupted");
        if (c->connection_) c->connection_->invalidate();
    });
    std::weak_ptr<platform::proxy::Connection> belongs = connection_;
    connection_->setInvalidationHandler([weak, belongs] {
        platform::dispatch::Queue::main()->async([weak, belongs] {
            auto c = weak.lock();
            if (!c) return;
            plog().debug("NBX connection invalidated");
            if (belongs.lock() == c->connection_) c->setConnection(nullptr);
            if (auto d = c->delegate_.lock()) d->privateClientNBXConnectionDidDisconnect(*c);
        });
    });
}

std::shared_ptr<platform::proxy::RemoteProxy> ACDPrivateClient::proxy() {
    if (!connection_) return nullptr;
    return connection_->remoteObjectProxyWithErrorHandler([](const Error &e) { plog().error("%@", e); });
}

void ACDPrivateClient::handlePingForExtensionBundleID(const std::string &bundleID) {
    if (auto p = proxy())
        p->call(platform::runtime::selector("handlePingForExtensionBundleID:"), {std::make_shared<QFString>(bundleID)});
}

void ACDPrivateClient::isExtensionPrivilegedCompletionHandler(
    const std::optional<std::string> &bundleID, std::function<void(bool, const std::optional<Error> &)> handler) {
    auto p = proxy();
    if (!p) return;
    p->callWithReply(platform::runtime::selector("isExtensionPrivileged:completionHandler:"),
                     {bundleID ? Id(std::make_shared<QFString>(*bundleID)) : nullptr},
                     [handler](const std::vector<Id> &results, const std::optional<Error> &error) {
                         std::optional<Error> e = error;
                         if (!e && results.size() > 1)
                             if (auto qe = platform::runtime::cast<platform::archive::QFError>(results[1]))
                                 e = qe->error();
                         const bool privileged =
                             !results.empty() && platform::proxy::unbox<bool>(results[0]).value_or(false);
                         if (handler) handler(privileged, e);
                     });
}

void ACDPrivateClient::handlePairedSyncComplicationsStartedWithCompletionHandler(ErrorReply handler) {
    auto p = proxy();
    if (!p) return;
    p->callWithReply(platform::runtime::selector("handlePairedSyncComplicationsStartedWithCompletionHandler:"), {},
                     [handler](const std::vector<Id> &results, const std::optional<Error> &error) {
                         std::optional<Error> e = error;
                         if (!e && !results.empty())
                             if (auto qe = platform::runtime::cast<platform::archive::QFError>(results[0]))
                                 e = qe->error();
                         if (handler) handler(e);
                     });
}

void ACDPrivateClient::reconnect() { plog().info("private client reconnected"); }

std::optional<Error> ACDPrivateClient::injectResource(const std::string &path, const std::string &token,
                                                      const Value &metadata, const std::string &subService,
                                                      const std::string &responseIdentifier, bool checkToken) {
    auto d = delegate_.lock();
    if (!d) return posix(ENOTCONN, "no daemon");
    int64_t handle = 0;
    if (checkToken) {
        const pid_t pid = connection_ ? connection_->peer().pid() : 0;
        handle = ac::ACCheckFileAndConsumeSandboxTokenForProcessID(path, token, pid);
        if (handle <= 0) return posix(13, "the sandbox token does not grant this file");
    }
    d->injectIncomingResourceMetadataSubServiceResponseIdentifier(path, metadata, subService, responseIdentifier);
    if (handle > 0) platform::sandbox::releaseExtension(handle);
    return std::nullopt;
}

void ACDPrivateClient::fakeIncomingPayloadOnSubServiceOfTypeClientDataResourceResourceSandboxTokenCompletionHandler(
    const std::string &subService, const std::string &type, const std::optional<platform::Bytes> &clientData,
    const std::optional<std::string> &resource, const std::string &token, ErrorReply completion) {
    const std::string uuid = ac::ACNewIdentifier();
    auto d = delegate_.lock();
    std::optional<Error> result;
    if (!d) {
        result = posix(ENOTCONN, "no daemon");
    } else if (type == "file") {
        Value metadata(Value::Dictionary{{"t", Value(uint64_t{1})}});
        if (clientData) metadata.set("u", Value(*clientData));
        result = injectResource(resource.value_or(""), token, metadata, subService, uuid, true);
    } else if (type == "userinfo") {
        ac::ACSessionUserInfoTransfer transfer(uuid, std::nullopt, false);
        Error error;
        if (!transfer.updateUserInfoData(clientData.value_or(platform::Bytes{}), &error)) {
            result = error;
        } else if (auto path = writeFreshFile(d->privateInjectionFolder(), transfer.protobufData(), &error)) {
            // The daemon's own file: nothing of the peer's to check; gone once delivered.
            result = injectResource(*path, token, Value(Value::Dictionary{{"t", Value(uint64_t{2})}}), subService, uuid,
                                    false);
            ac::ACDeleteItemAtURL(*path);
        } else {
            plog().error("failed to persist wireData with error: %@", error);
            result = error;
        }
    } else if (type == "complication") {
        ac::ACDProtoUserInfoTransfer m;
        m.version = 1;
        m.clientData = clientData;
        m.transferIdentifier = uuid;
        d->injectIncomingProtobufSubServiceResponseIdentifier(ACDPayloadSendTypeUserInfoComplication, m.data(),
                                                              subService, uuid);
    } else if (type == "appcontext") {
        ACDProtoApplicationContext m;
        m.setVersion(1);
        m.setClientData(clientData);
        d->injectIncomingProtobufSubServiceResponseIdentifier(ACDPayloadSendTypeApplicationContext, m.data(), subService,
                                                              uuid);
    } else {
        plog().error("unsupported fake protobuf type: %s", type);
        result = posix(22, "unsupported fake protobuf type " + type);
    }
    if (completion) completion(result);
}

std::string ACDPrivateClient::description() const {
    return platform::format("<ACDPrivateClient: %p, connection: %s>", static_cast<const void *>(this),
                            connection_ ? connection_->description() : std::string("(null)"));
}

}  // namespace companion
