#pragma once
// A mock URL response: what a URL agent answers instead of the server once,
// for the next load of the response's URL. It travels as a keyed archive
// (kIMRemoteURLMockResponseKey of a request message).

#include <optional>
#include <span>
#include <string>

#include "platform/archive/keyed_archive.h"
#include "platform/runtime/runtime.h"
#include "platform/urlload/request.h"

namespace platform::remoteurl {

class IMMockURLResponse : public runtime::QFObject, public archive::QFSecureCoding {
  public:
    PLATFORM_RUNTIME_CLASS(IMMockURLResponse, platform::runtime::QFObject)

    IMMockURLResponse() = default;

    const std::string &mockID() const { return mockID_; }
    void setMockID(std::string id) { mockID_ = std::move(id); }
    // Its URL's text is the mock's key.
    const urlload::URLResponse &response() const { return response_; }
    void setResponse(urlload::URLResponse response) { response_ = std::move(response); }
    const Bytes &data() const { return data_; }
    void setData(Bytes data) { data_ = std::move(data); }
    // A key path that must lead to a value in the property list held in
    // data before the mock is used; empty when none.
    const std::string &requestBodyKeyPath() const { return requestBodyKeyPath_; }
    void setRequestBodyKeyPath(std::string path) { requestBodyKeyPath_ = std::move(path); }

    void encodeWithCoder(archive::QFKeyedArchiver &coder) const override;
    bool initWithCoder(archive::QFKeyedUnarchiver &coder) override;
    std::string description() const override;

    std::optional<Bytes> archived(Error *error = nullptr) const;
    static std::shared_ptr<IMMockURLResponse> unarchive(std::span<const uint8_t> data, Error *error = nullptr);

  private:
    std::string mockID_;
    urlload::URLResponse response_;
    Bytes data_;
    std::string requestBodyKeyPath_;
};

}  // namespace platform::remoteurl
