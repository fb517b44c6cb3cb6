/*
 * Carries a mock response to a keyed archive and back. Encoding and decoding must agree on the key
 * names and object types, since initWithCoder refuses an archive whose required entries do not
 * decode as expected.
 */
#include "platform/remoteurl/mock_url_response.h"

#include "platform/archive/value_objects.h"
#include "platform/base/format.h"
#include "platform/urlload/archived_objects.h"

namespace platform::remoteurl {

PLATFORM_RUNTIME_REGISTER(IMMockURLResponse) { c.conformsTo(archive::kSecureCodingProtocol); }

void IMMockURLResponse::encodeWithCoder(archive::QFKeyedArchiver &coder) const {
    coder.encodeStringForKey(mockID_, "mockID");
    coder.encodeObjectForKey(std::make_shared<urlload::QFHTTPURLResponse>(response_), "response");
    coder.encodeObjectForKey(archive::objectFromValue(Value(data_)), "data");
    // An empty path writes no key, and decoding then leaves the member at its default, so "no
    // path" survives the round trip.
    if (!requestBodyKeyPath_.empty()) coder.encodeStringForKey(requestBodyKeyPath_, "requestBodyKeyPath");
}

bool IMMockURLResponse::initWithCoder(archive::QFKeyedUnarchiver &coder) {
    auto id = coder.decodeStringForKey("mockID");
    auto response = coder.decodeObjectOfClassForKey<urlload::QFHTTPURLResponse>("response");
    auto data = archive::valueFromObject(coder.decodeObjectOfClassForKey(runtime::QFData::runtimeClass(), "data"));
    // Checked before the first assignment, so a refusal here leaves the members unchanged.
    if (!id || !response || !data || !data->isData()) return false;
    mockID_ = std::move(*id);
    response_ = response->response();
    data_ = *data->asData();
    if (coder.containsValueForKey("requestBodyKeyPath")) {
        auto path = coder.decodeStringForKey("requestBodyKeyPath");
        // A key that is present but does not decode as a string fails the whole archive rather
        // than passing for no path.
        if (!path) return false;
        requestBodyKeyPath_ = std::move(*path);
    }
    return true;
}

std::string IMMockURLResponse::description() const {
    return platform::format("<IMMockURLResponse %s %s, %zu bytes>", mockID_, response_.url().absoluteString(),
                            data_.size());
}

std::optional<Bytes> IMMockURLResponse::archived(Error *error) const {
    // The archiver is given a shared root object, so a copy of this one is made for it.
    auto self = std::make_shared<IMMockURLResponse>(*this);
    return archive::QFKeyedArchiver::archivedDataWithRootObject(self, error);
}

std::shared_ptr<IMMockURLResponse> IMMockURLResponse::unarchive(std::span<const uint8_t> data, Error *error) {
    return archive::QFKeyedUnarchiver::unarchiveObjectOfClassWithData<IMMockURLResponse>(data, error);
}

}  // namespace platform::remoteurl
