#pragma once
// URL requests and HTTP responses: plain values, copied freely. Both carry
// themselves across IPC as dictionaries (toValue/fromValue).

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/urlload/url.h"
#include "platform/value/value.h"

namespace platform::urlload {

// Header fields: names compared without regard to case, kept in the case
// first given, in order.
class HTTPHeaderFields {
  public:
    // Replaces every field of that name; an empty value removes it.
    void set(std::string_view name, std::string_view value);
    // Adds to a field of that name, joined with ", " as HTTP allows.
    void add(std::string_view name, std::string_view value);
    std::optional<std::string> get(std::string_view name) const;
    bool remove(std::string_view name);
    const std::vector<std::pair<std::string, std::string>> &fields() const { return fields_; }
    std::map<std::string, std::string> dictionary() const;
    bool empty() const { return fields_.empty(); }
    bool operator==(const HTTPHeaderFields &) const = default;

  private:
    std::vector<std::pair<std::string, std::string>> fields_;
};

enum class URLRequestCachePolicy : int {
    UseProtocolCachePolicy = 0,
    ReloadIgnoringLocalCacheData = 1,
    ReturnCacheDataElseLoad = 2,
    ReturnCacheDataDontLoad = 3,
};

// Kept for the caller and carried across IPC; the loader treats every kind alike.
enum class URLRequestNetworkServiceType : int {
    Default = 0,
    Background = 3,
    Video = 2,
    Voice = 1,
    ResponsiveData = 6,
    CallSignaling = 11,
};

class URLRequest {
  public:
    static constexpr double kDefaultTimeoutInterval = 60.0;

    URLRequest() = default;
    explicit URLRequest(URL url) : url_(std::move(url)) {}

    const URL &url() const { return url_; }
    void setURL(URL url) { url_ = std::move(url); }

    const std::string &HTTPMethod() const { return method_; }
    void setHTTPMethod(std::string method) { method_ = method.empty() ? "GET" : std::move(method); }

    std::optional<std::string> valueForHTTPHeaderField(std::string_view field) const { return headers_.get(field); }
    void setValueForHTTPHeaderField(std::string_view value, std::string_view field) { headers_.set(field, value); }
    void addValueForHTTPHeaderField(std::string_view value, std::string_view field) { headers_.add(field, value); }
    const HTTPHeaderFields &allHTTPHeaderFields() const { return headers_; }
    void setAllHTTPHeaderFields(HTTPHeaderFields fields) { headers_ = std::move(fields); }

    const std::optional<Bytes> &HTTPBody() const { return body_.bytes(); }
    void setHTTPBody(std::optional<Bytes> body) { body_.set(std::move(body)); }
    // The body's bytes as copies of this request share them: a transfer
    // keeps them for its whole run without copying them.
    std::shared_ptr<const std::optional<Bytes>> sharedHTTPBody() const { return body_.shared(); }

    // Seconds without progress before the load fails with a time-out; when
    // not set on the request, the session's timeoutIntervalForRequest applies.
    double timeoutInterval() const { return timeout_.value_or(kDefaultTimeoutInterval); }
    bool hasTimeoutInterval() const { return timeout_.has_value(); }
    void setTimeoutInterval(double seconds) { timeout_ = seconds; }

    URLRequestCachePolicy cachePolicy() const { return cachePolicy_; }
    void setCachePolicy(URLRequestCachePolicy policy) { cachePolicy_ = policy; }

    bool allowsCellularAccess() const { return allowsCellular_; }
    void setAllowsCellularAccess(bool allows) { allowsCellular_ = allows; }

    URLRequestNetworkServiceType networkServiceType() const { return serviceType_; }
    void setNetworkServiceType(URLRequestNetworkServiceType type) { serviceType_ = type; }

    // The network interface the load is bound to ("" for any).
    const std::string &boundInterfaceIdentifier() const { return boundInterface_; }
    void setBoundInterfaceIdentifier(std::string name) { boundInterface_ = std::move(name); }

    // Kept for the caller: the loader never pipelines.
    bool HTTPShouldUsePipelining() const { return pipelining_; }
    void setHTTPShouldUsePipelining(bool use) { pipelining_ = use; }

    bool operator==(const URLRequest &) const = default;

    Value toValue() const;
    // Empty when the dictionary has no valid "url" or its fields have the wrong types.
    static std::optional<URLRequest> fromValue(const Value &value);
    std::string description() const;

  private:
    // A body is set whole and never changed in place, so copies of a
    // request share its bytes rather than copying them (a task keeps its
    // original and its current request, each with the body).
    class Body {
      public:
        const std::optional<Bytes> &bytes() const;
        void set(std::optional<Bytes> body);
        std::shared_ptr<const std::optional<Bytes>> shared() const { return shared_; }
        bool operator==(const Body &other) const { return bytes() == other.bytes(); }

      private:
        std::shared_ptr<const std::optional<Bytes>> shared_;  // null: no body
    };

    URL url_;
    std::string method_ = "GET";
    HTTPHeaderFields headers_;
    Body body_;
    std::optional<double> timeout_;
    URLRequestCachePolicy cachePolicy_ = URLRequestCachePolicy::UseProtocolCachePolicy;
    bool allowsCellular_ = true;
    URLRequestNetworkServiceType serviceType_ = URLRequestNetworkServiceType::Default;
    std::string boundInterface_;
    bool pipelining_ = false;
};

// The answer of an HTTP server, without its body.
class URLResponse {
  public:
    URLResponse() = default;
    URLResponse(URL url, int statusCode, std::string httpVersion, HTTPHeaderFields headers);

    const URL &url() const { return url_; }
    int statusCode() const { return status_; }
    const std::string &HTTPVersion() const { return version_; }  // "HTTP/1.1", "HTTP/2"
    const HTTPHeaderFields &allHeaderFields() const { return headers_; }
    std::optional<std::string> valueForHTTPHeaderField(std::string_view field) const { return headers_.get(field); }
    // Content-Length, or -1 when the server gave none.
    int64_t expectedContentLength() const;
    // The media type of Content-Type without parameters, in lower case; "" when absent.
    std::string MIMEType() const;

    bool operator==(const URLResponse &) const = default;

    Value toValue() const;
    static std::optional<URLResponse> fromValue(const Value &value);
    std::string description() const;

  private:
    URL url_;
    int status_ = 0;
    std::string version_;
    HTTPHeaderFields headers_;
};

}  // namespace platform::urlload
