/*
 * Holds the stored and wire forms of file and user-info transfers and the archives of their
 * results. User info is kept as the original property-list bytes: updates check that they parse to
 * a dictionary, and userInfo() parses them again on each call. Records go through the keyed
 * archiver, while user info also has a smaller protobuf form. Readers bound the file size first
 * and then unarchive for an expected class, giving null when the file cannot be read.
 */
#include "platform/appconnect/ac_transfers.h"

#include "platform/appconnect/ac_paths.h"
#include "platform/appconnect/ac_values.h"
#include "platform/archive/error_object.h"
#include "platform/base/format.h"
#include "platform/value/plist.h"

namespace platform::appconnect {

using archive::QFKeyedArchiver;
using archive::QFKeyedUnarchiver;
using runtime::QFData;

PLATFORM_RUNTIME_REGISTER(ACSessionFile) { c.conformsTo(archive::kSecureCodingProtocol); }
PLATFORM_RUNTIME_REGISTER(ACSessionUserInfoTransfer) { c.conformsTo(archive::kSecureCodingProtocol); }

namespace {
constexpr const char *kDomain = "com.ovrin.appchannel.transfer";
// Records in a container are small; anything larger is not one of ours.
constexpr size_t kMaxRecordSize = 2u << 20;
}  // namespace

// A parse failure is reported by the parser itself through error; code 1 is for data that parses
// but whose root is something else, such as an array.
std::optional<Value> ACUserInfoFromData(const Bytes &data, Error *error) {
    auto v = plist::parse(data, error);
    if (!v) return std::nullopt;
    if (!v->isDictionary()) {
        setError(error, Error::make(kDomain, 1, "user info data is not a dictionary"));
        return std::nullopt;
    }
    return v;
}

// None means either that there is no user info or that the stored bytes do not parse, since
// decoding a record does not check them.
std::optional<Value> ACSessionFile::userInfo() const {
    return userInfoData_ ? ACUserInfoFromData(*userInfoData_) : std::nullopt;
}

bool ACSessionFile::updateUserInfoData(const Bytes &data, Error *error) {
    // Checked before the assignment, so a rejected update leaves the earlier data in place.
    if (!ACUserInfoFromData(data, error)) return false;
    userInfoData_ = data;
    return true;
}

void ACSessionFile::encodeWithCoder(QFKeyedArchiver &coder) const {
    coder.encodeStringForKey(fileIdentifier_, "fileIdentifier");
    coder.encodeStringForKey(relativePath_, "relativePath");
    // The key is left out when there is no user info, so decoding can tell "none" from data that
    // is present.
    if (userInfoData_) coder.encodeObjectForKey(std::make_shared<QFData>(*userInfoData_), "userInfoData");
}

bool ACSessionFile::initWithCoder(QFKeyedUnarchiver &coder) {
    fileIdentifier_ = coder.decodeStringForKey("fileIdentifier").value_or("");
    relativePath_ = coder.decodeStringForKey("relativePath").value_or("");
    if (auto d = coder.decodeObjectOfClassForKey<QFData>("userInfoData")) userInfoData_ = d->bytes();
    // The identifier is the one required field; a missing relative path merely becomes an empty
    // string.
    return !fileIdentifier_.empty();
}

std::string ACSessionFile::description() const {
    return platform::format("<ACSessionFile %s, %s, userInfo: %s>", fileIdentifier_, relativePath_,
                            userInfoData_ ? "YES" : "NO");
}

// Fails with code 2 when the bytes do not parse or the identifier is missing or empty. The client
// data is not parsed here, so a bad property list shows up only when userInfo() is called.
std::shared_ptr<ACSessionUserInfoTransfer> ACSessionUserInfoTransfer::initWithProtoBufData(const Bytes &data,
                                                                                           Error *error) {
    ACDProtoUserInfoTransfer m;
    if (!m.readFromData(data) || !m.transferIdentifier || m.transferIdentifier->empty()) {
        setError(error, Error::make(kDomain, 2, "not a user-info transfer"));
        return nullptr;
    }
    // The wire form carries no complication fields, so the transfer starts with no complication
    // identifier and not as the current one.
    auto t = std::make_shared<ACSessionUserInfoTransfer>(*m.transferIdentifier, std::nullopt, false);
    // Missing client data becomes empty bytes and does not fail the read.
    t->userInfoData_ = m.clientData.value_or(Bytes{});
    return t;
}

std::shared_ptr<ACSessionUserInfoTransfer> ACSessionUserInfoTransfer::initWithProtoBufFileURL(const std::string &path,
                                                                                              Error *error) {
    // The wire form has its own size limit, separate from the one for archived records.
    auto data = ACReadDataAtURL(path, kACUserInfoWireMaxSize, error);
    if (!data) return nullptr;
    return initWithProtoBufData(*data, error);
}

std::optional<Value> ACSessionUserInfoTransfer::userInfo() const { return ACUserInfoFromData(userInfoData_); }

bool ACSessionUserInfoTransfer::updateUserInfoData(const Bytes &data, Error *error) {
    if (!ACUserInfoFromData(data, error)) return false;
    userInfoData_ = data;
    return true;
}

// Writes the version, identifier and client data only; the complication identifier and the current
// flag are lost on a round trip through this form and survive only in the archive.
Bytes ACSessionUserInfoTransfer::protobufData() const {
    ACDProtoUserInfoTransfer m;
    m.version = 1;
    m.transferIdentifier = transferIdentifier_;
    m.clientData = userInfoData_;
    return m.data();
}

void ACSessionUserInfoTransfer::encodeWithCoder(QFKeyedArchiver &coder) const {
    coder.encodeStringForKey(transferIdentifier_, "transferIdentifier");
    if (complicationTransferIdentifier_)
        coder.encodeStringForKey(*complicationTransferIdentifier_, "complicationTransferIdentifier");
    coder.encodeBoolForKey(currentComplication_, "currentComplication");
    // Written even when empty, unlike in ACSessionFile, because here the data is not optional.
    coder.encodeObjectForKey(std::make_shared<QFData>(userInfoData_), "userInfoData");
}

bool ACSessionUserInfoTransfer::initWithCoder(QFKeyedUnarchiver &coder) {
    transferIdentifier_ = coder.decodeStringForKey("transferIdentifier").value_or("");
    complicationTransferIdentifier_ = coder.decodeStringForKey("complicationTransferIdentifier");
    currentComplication_ = coder.decodeBoolForKey("currentComplication");
    if (auto d = coder.decodeObjectOfClassForKey<QFData>("userInfoData")) userInfoData_ = d->bytes();
    // As with ACSessionFile, a record without an identifier is refused; the other fields fall back
    // to none, false or the data already held.
    return !transferIdentifier_.empty();
}

std::string ACSessionUserInfoTransfer::description() const {
    return platform::format("<ACSessionUserInfoTransfer %s, complication: %s%s, %zu bytes>", transferIdentifier_,
                            complicationTransferIdentifier_.value_or("(none)"),
                            currentComplication_ ? " (current)" : "", userInfoData_.size());
}

// Gives none for text that is not a UUID. Flipping the same bits twice restores them: a byte 0x12
// becomes 0x48, and 0x48 becomes 0x12 again, so one function maps both ways and no table of pairs
// is needed.
std::optional<std::string> ACTransferIdentifierFromComplicationIdentifier(const std::string &complicationIdentifier) {
    auto uuid = Value::Uuid::fromString(complicationIdentifier);
    if (!uuid) return std::nullopt;
    // Its own inverse: the transfer of a complication send and back.
    for (auto &b : uuid->bytes) b ^= 0x5a;
    return uuid->string();
}

std::optional<Bytes> ACArchiveObject(const runtime::Id &object, Error *error) {
    return QFKeyedArchiver::archivedDataWithRootObject(object, error);
}

// Success is archived as an empty dictionary, not as empty data, so a reader can tell it from an
// unreadable file. A failure to archive is reported through failure, apart from the transfer's own
// error.
std::optional<Bytes> ACArchiveTransferResult(const std::optional<Error> &error, const char *errorKey, Error *failure) {
    runtime::QFDictionary::Entries entries;
    if (error) entries.emplace(errorKey, std::make_shared<archive::QFError>(*error));
    return ACArchiveObject(std::make_shared<runtime::QFDictionary>(std::move(entries)), failure);
}

// The outer optional says whether the data was a result at all, the inner one whether the transfer
// failed: none for unreadable data, an inner none for success, an inner error for failure. The key
// must be the one used for archiving, since a dictionary without an error under it reads as
// success.
std::optional<std::optional<Error>> ACUnarchiveTransferResult(const Bytes &data, const char *errorKey) {
    // Both classes must be listed: the dictionary is the root and the error is nested in it.
    auto root = QFKeyedUnarchiver::unarchiveObjectOfClassesWithData(
        {runtime::QFDictionary::runtimeClass(), archive::QFError::runtimeClass()}, data);
    auto dict = runtime::cast<runtime::QFDictionary>(root);
    if (!dict) return std::nullopt;
    if (auto e = runtime::cast<archive::QFError>(dict->objectForKey(errorKey)))
        return std::optional<std::optional<Error>>(e->error());
    return std::optional<std::optional<Error>>(std::optional<Error>());
}

std::shared_ptr<ACSessionFile> ACReadSessionFileAtURL(const std::string &path) {
    // Reads at most 2 << 20, that is 2,097,152 bytes; a missing or larger file gives null.
    auto data = ACReadDataAtURL(path, kMaxRecordSize);
    if (!data) return nullptr;
    return QFKeyedUnarchiver::unarchiveObjectOfClassWithData<ACSessionFile>(*data);
}

std::shared_ptr<ACSessionUserInfoTransfer> ACReadUserInfoTransferAtURL(const std::string &path) {
    auto data = ACReadDataAtURL(path, kMaxRecordSize);
    if (!data) return nullptr;
    return QFKeyedUnarchiver::unarchiveObjectOfClassWithData<ACSessionUserInfoTransfer>(*data);
}

}  // namespace platform::appconnect
