#pragma once
// A loopback XML-RPC account server for tests, on the HTTPS test server:
// calls to one path are parsed, recorded with their headers, and answered
// per method with a canned struct, a fault (with or without a code), or an
// HTTP status. A method without an answer gets fault -1.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/value/value.h"
#include "tests/support/http_test_server.h"

namespace corvel::testing {

struct XmlRpcReply {
    // The answer's single value (usually a struct).
    std::optional<platform::Value> result;
    // A fault instead; `faultCode` empty sends a fault without one.
    bool fault = false;
    std::optional<int32_t> faultCode;
    std::string faultString;
    // Not 200: the status is sent with an empty body.
    int status = 200;

    static XmlRpcReply value(platform::Value result);
    static XmlRpcReply faultWith(std::optional<int32_t> code, std::string string);
    static XmlRpcReply httpStatus(int status);
};

struct XmlRpcCallRecord {
    std::string methodName;
    platform::Value::Array params;
    HttpRequest request;

    // The first parameter's entry, when the first parameter is a struct.
    const platform::Value *param(std::string_view key) const;
};

class XmlRpcAccountServer {
  public:
    static constexpr const char *kPath = "/dsxmlrpc";
    static constexpr const char *kPersonService = "com.ovrin.qrt.acm.web.collaboration.PersonService.";

    // Over TLS with the given chain and key (PEM); plain HTTP without.
    XmlRpcAccountServer(std::string certificatePEM, std::string privateKeyPEM);
    ~XmlRpcAccountServer();

    bool listening() const { return http_->listening(); }
    // The server address calls go to.
    std::string url() const { return http_->url(kPath); }
    uint16_t port() const { return http_->port(); }
    size_t connectionCount() const { return http_->connectionCount(); }

    // `method` is the person-service method's own name ("authenticate").
    void answer(const std::string &method, XmlRpcReply reply);
    // Each later call of the method takes the next reply; the last stays.
    void answerInTurn(const std::string &method, std::vector<XmlRpcReply> replies);
    void answerWith(const std::string &method, std::function<XmlRpcReply(const XmlRpcCallRecord &)> handler);

    std::vector<XmlRpcCallRecord> calls() const;
    std::vector<XmlRpcCallRecord> calls(const std::string &method) const;
    size_t callCount(const std::string &method) const;
    bool waitForCalls(const std::string &method, size_t count,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    void clearCalls();

  private:
    HttpAnswer serve(const HttpRequest &request);

    std::unique_ptr<HttpTestServer> http_;
    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    std::map<std::string, std::vector<XmlRpcReply>> replies_;
    std::map<std::string, std::function<XmlRpcReply(const XmlRpcCallRecord &)>> handlers_;
    std::vector<XmlRpcCallRecord> calls_;
};

}  // namespace corvel::testing
