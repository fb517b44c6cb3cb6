#include "tests/support/xmlrpc_account_server.h"

#include "platform/xmlrpc/xmlrpc.h"

namespace corvel::testing {

using platform::Value;

XmlRpcReply XmlRpcReply::value(Value result) {
    XmlRpcReply reply;
    reply.result = std::move(result);
    return reply;
}

XmlRpcReply XmlRpcReply::faultWith(std::optional<int32_t> code, std::string string) {
    XmlRpcReply reply;
    reply.fault = true;
    reply.faultCode = code;
    reply.faultString = std::move(string);
    return reply;
}

XmlRpcReply XmlRpcReply::httpStatus(int status) {
    XmlRpcReply reply;
    reply.status = status;
    return reply;
}

const Value *XmlRpcCallRecord::param(std::string_view key) const {
    if (params.empty()) return nullptr;
    return params.front().get(key);
}

XmlRpcAccountServer::XmlRpcAccountServer(std::string certificatePEM, std::string privateKeyPEM) {
    HttpTestServer::Options options;
    options.https = !certificatePEM.empty();
    options.certificatePEM = std::move(certificatePEM);
    options.privateKeyPEM = std::move(privateKeyPEM);
    http_ = std::make_unique<HttpTestServer>(options);
    http_->route(kPath, [this](const HttpRequest &request) { return serve(request); });
}

XmlRpcAccountServer::~XmlRpcAccountServer() { http_.reset(); }

void XmlRpcAccountServer::answer(const std::string &method, XmlRpcReply reply) {
    answerInTurn(method, {std::move(reply)});
}

void XmlRpcAccountServer::answerInTurn(const std::string &method, std::vector<XmlRpcReply> replies) {
    std::lock_guard lock(mutex_);
    handlers_.erase(method);
    replies_[method] = std::move(replies);
}

void XmlRpcAccountServer::answerWith(const std::string &method,
                                     std::function<XmlRpcReply(const XmlRpcCallRecord &)> handler) {
    std::lock_guard lock(mutex_);
    replies_.erase(method);
    handlers_[method] = std::move(handler);
}

std::vector<XmlRpcCallRecord> XmlRpcAccountServer::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<XmlRpcCallRecord> XmlRpcAccountServer::calls(const std::string &method) const {
    std::lock_guard lock(mutex_);
    std::vector<XmlRpcCallRecord> out;
    for (const auto &call : calls_) {
        if (call.methodName == kPersonService + method) out.push_back(call);
    }
    return out;
}

size_t XmlRpcAccountServer::callCount(const std::string &method) const { return calls(method).size(); }

bool XmlRpcAccountServer::waitForCalls(const std::string &method, size_t count,
                                       std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, timeout, [&] {
        size_t n = 0;
        for (const auto &call : calls_) n += call.methodName == kPersonService + method;
        return n >= count;
    });
}

void XmlRpcAccountServer::clearCalls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
}

HttpAnswer XmlRpcAccountServer::serve(const HttpRequest &request) {
    platform::Error error;
    auto call = platform::xmlrpc::parseCall(request.body, &error);
    if (!call) return HttpAnswer::text(400, "not an XML-RPC call: " + error.localizedDescription());
    XmlRpcCallRecord record{call->methodName, call->params, request};

    std::string method = call->methodName;
    if (method.rfind(kPersonService, 0) == 0) method = method.substr(std::string(kPersonService).size());
    XmlRpcReply reply = XmlRpcReply::faultWith(-1, "no answer for " + method);
    std::function<XmlRpcReply(const XmlRpcCallRecord &)> handler;
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(record);
        arrived_.notify_all();
        if (auto it = handlers_.find(method); it != handlers_.end()) {
            handler = it->second;
        } else if (auto turn = replies_.find(method); turn != replies_.end() && !turn->second.empty()) {
            reply = turn->second.front();
            if (turn->second.size() > 1) turn->second.erase(turn->second.begin());
        }
    }
    if (handler) reply = handler(record);

    if (reply.status != 200) return HttpAnswer::text(reply.status, "");
    platform::Bytes body;
    if (reply.fault) {
        body = platform::xmlrpc::serializeFault(reply.faultCode, reply.faultString);
    } else if (auto encoded = platform::xmlrpc::serializeResponse(reply.result.value_or(Value::dictionary()), &error)) {
        body = std::move(*encoded);
    } else {
        return HttpAnswer::text(500, "answer cannot be encoded");
    }
    HttpAnswer answer;
    answer.body = std::move(body);
    answer.header("Content-Type", "text/xml");
    return answer;
}

}  // namespace corvel::testing
