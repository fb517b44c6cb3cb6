#include "platform/rtcreporting/client_session.h"

#include "platform/archive/error_object.h"
#include "platform/archive/value_objects.h"
#include "platform/rtcreporting/rtcreporting.h"
#include "platform/runtime/boxes.h"

namespace platform::rtcreporting {

using runtime::Id;

namespace {

// What the daemon calls on the client: the aggregation block.
class RTCReportingAggregator : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(RTCReportingAggregator, platform::runtime::QFObject)
    ClientSession::AggregationBlock block;

    void sendMessageToClientTimestampCategoryTypePayload(Id message, double timestamp, uint16_t category,
                                                         uint16_t type, Id payload) {
        if (!block) return;
        block(archive::valueFromObject(message).value_or(Value()), timestamp, category, type,
              archive::valueFromObject(payload).value_or(Value()));
    }
};

PLATFORM_RUNTIME_REGISTER(RTCReportingAggregator) {
    c.method<&RTCReportingAggregator::sendMessageToClientTimestampCategoryTypePayload>(
        "sendMessageToClient:timestamp:category:type:payload:");
}

Id object(const Value &value) { return value.isNull() ? Id() : archive::objectFromValue(value); }

std::optional<Value> valueOf(const std::vector<Id> &results, size_t index) {
    if (index >= results.size() || !results[index]) return std::nullopt;
    return archive::valueFromObject(results[index]);
}

std::optional<std::string> stringOf(const std::vector<Id> &results, size_t index) {
    auto v = valueOf(results, index);
    if (!v || !v->isString()) return std::nullopt;
    return *v->asString();
}

}  // namespace

std::shared_ptr<ClientSession> ClientSession::create(AggregationBlock block, Error *error) {
    auto connection = proxy::Connection::createWithServiceName(kRTCReportingServiceName, error);
    if (!connection) return nullptr;
    std::shared_ptr<ClientSession> session(new ClientSession());
    session->connection_ = connection;
    connection->setRemoteObjectInterface(clientSessionInterface());
    connection->setExportedInterface(clientSessionReplyInterface());
    auto aggregator = std::make_shared<RTCReportingAggregator>();
    aggregator->block = std::move(block);
    connection->setExportedObject(aggregator);
    connection->resume();
    return session;
}

ClientSession::~ClientSession() { invalidate(); }

void ClientSession::invalidate() {
    if (connection_) connection_->invalidate();
}

std::shared_ptr<proxy::RemoteProxy> ClientSession::remote() const { return connection_->remoteObjectProxy(); }

void ClientSession::setSessionInfo(const Value &sessionInfo, const Value &userInfo, const Value &frameworks) {
    remote()->send(runtime::selector("setSessionInfo:userInfo:frameworksToCheck:hasAggregationBlock:"),
                   object(sessionInfo), object(userInfo), object(frameworks), true);
}

void ClientSession::startConfig(std::function<void(std::optional<Value>)> completion) {
    remote()->sendWithReply(runtime::selector("startConfigWithCompletionHandler:"),
                            [completion](const std::vector<Id> &results, const std::optional<Error> &) {
                                if (completion) completion(valueOf(results, 0));
                            });
}

void ClientSession::fetchStates(const Value &userInfo, std::function<void(std::optional<Value>)> completion) {
    remote()->sendWithReply(runtime::selector("fetchStatesWithUserInfo:completionHandler:"),
                            [completion](const std::vector<Id> &results, const std::optional<Error> &) {
                                if (completion) completion(valueOf(results, 0));
                            },
                            object(userInfo));
}

void ClientSession::fetchDisplayURL(std::function<void(std::string)> completion) {
    remote()->sendWithReply(runtime::selector("fetchDisplayURL:"),
                            [completion](const std::vector<Id> &results, const std::optional<Error> &) {
                                if (completion) completion(stringOf(results, 0).value_or(""));
                            });
}

void ClientSession::sendMessage(const Value &message, std::function<void(std::optional<std::string>)> reply) {
    remote()->sendWithReply(runtime::selector("sendMessageWithDictionary:reply:"),
                            [reply](const std::vector<Id> &results, const std::optional<Error> &) {
                                if (reply) reply(stringOf(results, 0));
                            },
                            object(message));
}

void ClientSession::flush(std::function<void(std::optional<std::string>, std::optional<Error>)> completion) {
    remote()->sendWithReply(
        runtime::selector("flushMessagesWithCompletion:"),
        [completion](const std::vector<Id> &results, const std::optional<Error> &failure) {
            if (!completion) return;
            if (failure) return completion(std::nullopt, failure);
            std::optional<Error> error;
            if (results.size() > 1)
                if (auto e = std::dynamic_pointer_cast<archive::QFError>(results[1])) error = e->error();
            completion(stringOf(results, 0), error);
        });
}

void ClientSession::finishSessionGracefully() { remote()->send(runtime::selector("finishSessionGracefully")); }

void ClientSession::uploadFile(const std::string &path, const std::string &token,
                               std::function<void(bool)> completion) {
    remote()->sendWithReply(runtime::selector("uploadFileAtPath:extensionToken:completionHandler:"),
                            [completion](const std::vector<Id> &results, const std::optional<Error> &) {
                                auto ok = results.empty() ? std::nullopt : proxy::unbox<bool>(results[0]);
                                if (completion) completion(ok.value_or(false));
                            },
                            object(Value(path)), object(Value(token)));
}

void ClientSession::uploadLogData(const Value &logData, std::function<void(bool)> completion) {
    remote()->sendWithReply(runtime::selector("uploadLogData:completionHandler:"),
                            [completion](const std::vector<Id> &results, const std::optional<Error> &) {
                                auto ok = results.empty() ? std::nullopt : proxy::unbox<bool>(results[0]);
                                if (completion) completion(ok.value_or(false));
                            },
                            object(logData));
}

void ClientSession::sendOneShot(const Value &sessionInfo, const Value &userInfo, uint16_t category, uint16_t type,
                                const Value &payload, std::function<void(std::string)> reply) {
    remote()->sendWithReply(runtime::selector("sendMessageWithSessionInfo:userInfo:category:type:payload:reply:"),
                            [reply](const std::vector<Id> &results, const std::optional<Error> &) {
                                if (reply) reply(stringOf(results, 0).value_or(""));
                            },
                            object(sessionInfo), object(userInfo), category, type, object(payload));
}

void ClientSession::updateSharedData(const Value &dictionary) {
    remote()->send(runtime::selector("updateSharedDataWithDictionary:"), object(dictionary));
}

void ClientSession::updateSharedDataForKey(const std::string &key, const Value &value) {
    remote()->send(runtime::selector("updateSharedDataForKey:value:"), object(Value(key)), object(value));
}

void ClientSession::setDigestKey(const Bytes &key, int32_t algorithm) {
    remote()->send(runtime::selector("setDigestKey:algorithm:"), object(Value(key)), algorithm);
}

}  // namespace platform::rtcreporting
