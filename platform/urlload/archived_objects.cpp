/*
 * Turns requests, responses and errors into keyed archive bytes and back. The archive functions
 * wrap a value in an object and hand it to the archiver; the unarchive functions ask for one
 * expected class and take the value out of the object they get. Requests and responses share a
 * pair of helpers that store their dictionary form, while errors rely on the archive library's own
 * error object.
 */
#include "platform/urlload/archived_objects.h"


namespace platform::urlload {

namespace {

// Both classes keep their dictionary form (request.h) under one key,
// written from and read into the value without an object made for each of
// its parts in between.
void encodeFields(archive::QFKeyedArchiver &coder, const Value &fields) {
    // A value that cannot be encoded marks the whole archive as failed, since encodeWithCoder
    // returns nothing through which to report it.
    if (!coder.encodeValueForKey(fields, "fields"))
        coder.failWithError(Error(archive::kErrorDomain, archive::kErrorNotCodable));
}

std::optional<Value> decodeFields(archive::QFKeyedUnarchiver &coder) { return coder.decodeValueForKey("fields"); }

}  // namespace

PLATFORM_RUNTIME_REGISTER(QFURLRequest) { c.conformsTo(archive::kSecureCodingProtocol); }
PLATFORM_RUNTIME_REGISTER(QFHTTPURLResponse) { c.conformsTo(archive::kSecureCodingProtocol); }

void QFURLRequest::encodeWithCoder(archive::QFKeyedArchiver &coder) const { encodeFields(coder, request_.toValue()); }

// Fails when the key is absent or when the dictionary does not form a request. The member is
// assigned last, so a failed decode leaves the object as it was.
bool QFURLRequest::initWithCoder(archive::QFKeyedUnarchiver &coder) {
    auto fields = decodeFields(coder);
    if (!fields) return false;
    auto request = URLRequest::fromValue(*fields);
    if (!request) return false;
    request_ = std::move(*request);
    return true;
}

void QFHTTPURLResponse::encodeWithCoder(archive::QFKeyedArchiver &coder) const {
    encodeFields(coder, response_.toValue());
}

// Follows the same order as the request: both checks pass before the response is replaced.
bool QFHTTPURLResponse::initWithCoder(archive::QFKeyedUnarchiver &coder) {
    auto fields = decodeFields(coder);
    if (!fields) return false;
    auto response = URLResponse::fromValue(*fields);
    if (!response) return false;
    response_ = std::move(*response);
    return true;
}

std::optional<Bytes> archiveURLRequest(const URLRequest &request, Error *error) {
    return archive::QFKeyedArchiver::archivedDataWithRootObject(std::make_shared<QFURLRequest>(request), error);
}

std::optional<URLRequest> unarchiveURLRequest(std::span<const uint8_t> data, Error *error) {
    auto object = archive::QFKeyedUnarchiver::unarchiveObjectOfClassWithData<QFURLRequest>(data, error);
    if (!object) return std::nullopt;
    // The result is a copy, so it outlives the temporary object that was decoded.
    return object->request();
}

std::optional<Bytes> archiveURLResponse(const URLResponse &response, Error *error) {
    return archive::QFKeyedArchiver::archivedDataWithRootObject(std::make_shared<QFHTTPURLResponse>(response), error);
}

std::optional<URLResponse> unarchiveURLResponse(std::span<const uint8_t> data, Error *error) {
    auto object = archive::QFKeyedUnarchiver::unarchiveObjectOfClassWithData<QFHTTPURLResponse>(data, error);
    if (!object) return std::nullopt;
    return object->response();
}

// The first parameter is the error to be archived; the second receives a failure of the archiving
// itself.
std::optional<Bytes> archiveError(const Error &value, Error *error) {
    return archive::QFKeyedArchiver::archivedDataWithRootObject(std::make_shared<archive::QFError>(value), error);
}

std::optional<Error> unarchiveError(std::span<const uint8_t> data, Error *error) {
    auto object = archive::QFKeyedUnarchiver::unarchiveObjectOfClassWithData<archive::QFError>(data, error);
    if (!object) return std::nullopt;
    return object->error();
}

}  // namespace platform::urlload
