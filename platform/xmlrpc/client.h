#pragma once
// An XML-RPC client on a URL session: a call for an address, with a user
// agent and header fields, sent synchronously under a time limit.
//
// The session is ephemeral (no cookies, credentials or cache) and kept for
// the client's life, so calls reuse their connections. A request-signing
// hook, when given, adds its fields to each request just before it goes.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/urlload/request.h"
#include "platform/urlload/url.h"
#include "platform/value/error.h"
#include "platform/value/value.h"
#include "platform/xmlrpc/xmlrpc.h"

namespace platform::urlload {
class URLSession;
}

namespace platform::xmlrpc {

struct ClientCall {
    urlload::URL url;
    std::string methodName;
    Value::Array params;
    std::string userAgent;
    std::vector<std::pair<std::string, std::string>> headerFields;
    double timeoutSeconds = 5;
};

// What a synchronous send gives. `response` is present only for an HTTP
// status below 400 with a body that decodes; otherwise `error` says why
// (the transport's error, or kXMLRPCErrorDomain for a status or body).
struct ClientResult {
    std::optional<Response> response;
    std::optional<Error> error;
    int statusCode = 0;
};

// Codes of kXMLRPCErrorDomain the client adds.
inline constexpr int64_t kXMLRPCErrorHTTPStatus = -504;  // status 400 or above
inline constexpr int64_t kXMLRPCErrorEmptyBody = -505;

class Client {
  public:
    using RequestSigner = std::function<void(urlload::URLRequest &)>;

    explicit Client(RequestSigner signer = nullptr);
    ~Client();
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    // Blocks the calling thread until the transfer ends, at most the call's
    // time limit (then it is cancelled). The call is used up: its address
    // goes into the request rather than a copy of it.
    ClientResult sendSynchronous(ClientCall call);

  private:
    RequestSigner signer_;
    std::shared_ptr<urlload::URLSession> session_;
};

}  // namespace platform::xmlrpc
