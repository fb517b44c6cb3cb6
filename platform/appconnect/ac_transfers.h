#pragma once
// The framework's records of files and user info between an app and its
// counterpart: a received file's record, a user-info transfer (its
// dictionary and the wire form the daemon sends), transfer results, and the
// readers an app uses on what the daemon placed in its container.
//
// A user info or a file's metadata travels as a binary property list of a
// dictionary (its "user info data").

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/archive/keyed_archive.h"
#include "platform/runtime/runtime.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::appconnect {

// A received user-info wire file larger than this is refused.
inline constexpr size_t kACUserInfoWireMaxSize = 1u << 20;

// The dictionary that user info data holds; none (with error) otherwise.
std::optional<Value> ACUserInfoFromData(const Bytes &data, Error *error = nullptr);

class ACSessionFile : public runtime::QFObject, public archive::QFSecureCoding {
  public:
    PLATFORM_RUNTIME_CLASS(ACSessionFile, platform::runtime::QFObject)

    ACSessionFile() = default;
    // initWithIdentifier:relativePath: (the path relative to the data container).
    ACSessionFile(std::string identifier, std::string relativePath)
        : fileIdentifier_(std::move(identifier)), relativePath_(std::move(relativePath)) {}

    const std::string &fileIdentifier() const { return fileIdentifier_; }
    const std::string &relativePath() const { return relativePath_; }
    const std::optional<Bytes> &userInfoData() const { return userInfoData_; }
    std::optional<Value> userInfo() const;
    // False (with error) when the data is not a user-info dictionary.
    bool updateUserInfoData(const Bytes &data, Error *error = nullptr);

    void encodeWithCoder(archive::QFKeyedArchiver &coder) const override;
    bool initWithCoder(archive::QFKeyedUnarchiver &coder) override;
    std::string description() const override;

  private:
    std::string fileIdentifier_, relativePath_;
    std::optional<Bytes> userInfoData_;
};

class ACSessionUserInfoTransfer : public runtime::QFObject, public archive::QFSecureCoding {
  public:
    PLATFORM_RUNTIME_CLASS(ACSessionUserInfoTransfer, platform::runtime::QFObject)

    ACSessionUserInfoTransfer() = default;
    // initWithTranferIdentifier:complicationTransferIdentifier:currentComplication:
    ACSessionUserInfoTransfer(std::string transferIdentifier, std::optional<std::string> complicationTransferIdentifier,
                              bool currentComplication)
        : transferIdentifier_(std::move(transferIdentifier)),
          complicationTransferIdentifier_(std::move(complicationTransferIdentifier)),
          currentComplication_(currentComplication) {}
    // initWithProtoBufFileURL: the wire file a transfer arrived in; null
    // when it cannot be read or holds no transfer identifier.
    static std::shared_ptr<ACSessionUserInfoTransfer> initWithProtoBufFileURL(const std::string &path,
                                                                               Error *error = nullptr);
    static std::shared_ptr<ACSessionUserInfoTransfer> initWithProtoBufData(const Bytes &data, Error *error = nullptr);

    const std::string &transferIdentifier() const { return transferIdentifier_; }
    const std::optional<std::string> &complicationTransferIdentifier() const { return complicationTransferIdentifier_; }
    bool currentComplication() const { return currentComplication_; }
    const Bytes &userInfoData() const { return userInfoData_; }
    std::optional<Value> userInfo() const;
    bool updateUserInfoData(const Bytes &data, Error *error = nullptr);
    // The wire form (ACDProtoUserInfoTransfer: version 1, the identifier,
    // the user info data).
    Bytes protobufData() const;

    void encodeWithCoder(archive::QFKeyedArchiver &coder) const override;
    bool initWithCoder(archive::QFKeyedUnarchiver &coder) override;
    std::string description() const override;

  private:
    std::string transferIdentifier_;
    std::optional<std::string> complicationTransferIdentifier_;
    bool currentComplication_ = false;
    Bytes userInfoData_;
};

// The identifier of the transfer a complication send stands for: a fixed
// one-to-one mapping of UUID strings; none for anything else.
std::optional<std::string> ACTransferIdentifierFromComplicationIdentifier(const std::string &complicationIdentifier);

// A transfer result: an empty dictionary when delivered, else the error
// under the key (ACFileTransferResultErrorKey or ACUserInfoTransferResultErrorKey).
std::optional<Bytes> ACArchiveTransferResult(const std::optional<Error> &error, const char *errorKey,
                                             Error *failure = nullptr);
// The result a result file holds: the inner optional is the error, if any;
// none when the data is no result.
std::optional<std::optional<Error>> ACUnarchiveTransferResult(const Bytes &data, const char *errorKey);

// Readers of what the daemon placed (the app side; also tests).
std::shared_ptr<ACSessionFile> ACReadSessionFileAtURL(const std::string &path);
std::shared_ptr<ACSessionUserInfoTransfer> ACReadUserInfoTransferAtURL(const std::string &path);
std::optional<Bytes> ACArchiveObject(const runtime::Id &object, Error *error = nullptr);

}  // namespace platform::appconnect
