/*
 * Declares thin object wrappers around the plain request and response values, plus free functions
 * that convert values to and from archive bytes. Most callers need just the functions, which
 * create and unwrap the objects themselves. The wrappers exist because the archiver works on
 * runtime objects that can encode and decode themselves.
 */
#pragma once
// URL requests, responses and errors as objects of keyed archives, so they
// travel between processes the way the messaging stack sends them.

#include <memory>
#include <optional>
#include <span>

#include "platform/archive/error_object.h"
#include "platform/archive/keyed_archive.h"
#include "platform/runtime/runtime.h"
#include "platform/urlload/request.h"

namespace platform::urlload {

// Holds its request by value. It offers no setter, so the content changes through decoding or
// assignment of the whole object.
class QFURLRequest : public runtime::QFObject, public archive::QFSecureCoding {
  public:
    PLATFORM_RUNTIME_CLASS(QFURLRequest, platform::runtime::QFObject)
    QFURLRequest() = default;
    explicit QFURLRequest(URLRequest request) : request_(std::move(request)) {}
    // The reference points into this object, so it must not be kept after the object is gone.
    const URLRequest &request() const { return request_; }
    void encodeWithCoder(archive::QFKeyedArchiver &coder) const override;
    // Returns false when the archive does not hold a usable request; the object must then be
    // discarded.
    bool initWithCoder(archive::QFKeyedUnarchiver &coder) override;
    std::string description() const override { return request_.description(); }

  private:
    URLRequest request_;
};

class QFHTTPURLResponse : public runtime::QFObject, public archive::QFSecureCoding {
  public:
    PLATFORM_RUNTIME_CLASS(QFHTTPURLResponse, platform::runtime::QFObject)
    QFHTTPURLResponse() = default;
    explicit QFHTTPURLResponse(URLResponse response) : response_(std::move(response)) {}
    const URLResponse &response() const { return response_; }
    void encodeWithCoder(archive::QFKeyedArchiver &coder) const override;
    // Has the same contract as the request's decoder: false means that no response was read.
    bool initWithCoder(archive::QFKeyedUnarchiver &coder) override;
    std::string description() const override { return response_.description(); }

  private:
    URLResponse response_;
};

// Archives of each, and their secure reading (admitting that class alone).
std::optional<Bytes> archiveURLRequest(const URLRequest &request, Error *error = nullptr);
// An empty result means that no request could be read. The error pointer may be left out when the
// reason does not matter.
std::optional<URLRequest> unarchiveURLRequest(std::span<const uint8_t> data, Error *error = nullptr);
std::optional<Bytes> archiveURLResponse(const URLResponse &response, Error *error = nullptr);
std::optional<URLResponse> unarchiveURLResponse(std::span<const uint8_t> data, Error *error = nullptr);
std::optional<Bytes> archiveError(const Error &value, Error *error = nullptr);
std::optional<Error> unarchiveError(std::span<const uint8_t> data, Error *error = nullptr);

}  // namespace platform::urlload
