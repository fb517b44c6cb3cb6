#pragma once
// The messaging stack's file transfers (namespace platform::transfer).
//
// IMTransferController moves attachment files to and from the attachment
// server the setting kTransferServerURLKey of kTransferSettingsDomain
// names, over the platform's URL sessions (HTTPS checked against the
// system anchors):
//   upload    POST <server>/upload, the file as the body, headers
//             "X-Transfer-ID" and "X-Topic"; the server answers 200 with
//             JSON {"ownerID", "signature" (hex), "url"}: the stored file's
//             owner, signature and request URL.
//   download  GET <request URL> with "X-Owner-ID" and "X-Signature"; the body
//             is the file, moved into place whole.
// Progress and completions run on the controller's queue.
//
// IMTransferEncryptionController seals a file with AES-256-GCM under a
// fresh 32-byte key (the file: 12-byte nonce, then the sealed bytes and
// tag) into the transfer folder, and opens such a file again.
//
// The transfer counter counts the process's transfers in flight.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/crypto/random.h"
#include "platform/dispatch/queue.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::transfer {

inline constexpr const char *kIMTransferServicesErrorDomain = "IMTransferServicesErrorDomain";
inline constexpr const char *kTransferSettingsDomain = "com.ovrin.imtransferservices";
inline constexpr const char *kTransferServerURLKey = "TransferServerURL";
// Where encrypted copies are made (owner-only).
inline constexpr const char *kTransferFolder = "/var/mobile/Library/Caches/com.ovrin.imtransferservices";

enum IMTransferErrorCode : int64_t {
    kIMTransferErrorNoServer = -1,
    kIMTransferErrorServer = -2,       // a status other than 200, or an answer that does not parse
    kIMTransferErrorFile = -3,         // the file cannot be read or written
    kIMTransferErrorNetwork = -4,
    kIMTransferErrorCrypto = -5,
    kIMTransferErrorTooLarge = -6,
};

using ProgressBlock = std::function<void(uint64_t done, uint64_t total, uint64_t speed)>;
struct SendResult {
    std::string path;
    bool success = false;
    std::optional<Error> error;
    std::string additionalErrorInfo, ownerID, requestURLString;
    Bytes signature;
};
struct ReceiveResult {
    std::string transferID, path;
    bool success = false;
    std::optional<Error> error;
    std::string additionalErrorInfo;
};

class IMTransferController {
  public:
    static IMTransferController &sharedInstance();
    // Where progress and completions run (a serial queue of its own unless set).
    void setQueue(std::shared_ptr<dispatch::Queue> queue);

    void sendFilePathTopicTransferIDUserInfoProgressBlockCompletionBlock(
        const std::string &path, const std::string &topic, const std::string &transferID, const Value &userInfo,
        ProgressBlock progress, std::function<void(const SendResult &)> completion);
    // The file lands at path whole, or not at all.
    void receiveFileTransferTopicPathRequestURLStringOwnerIDSignatureFileSizeProgressBlockCompletionBlock(
        const std::string &transferID, const std::string &topic, const std::string &path,
        const std::string &requestURLString, const std::string &ownerID, const Bytes &signature, uint64_t fileSize,
        ProgressBlock progress, std::function<void(const ReceiveResult &)> completion);

  private:
    std::shared_ptr<dispatch::Queue> queue();
    std::shared_ptr<dispatch::Queue> queue_;
};

class IMTransferEncryptionController {
  public:
    static IMTransferEncryptionController &sharedInstance();
    // completion(input, success, output, key, status): a new file in the
    // transfer folder sealed under a fresh key.
    void encryptURLCompletionBlock(
        const std::string &path,
        std::function<void(const std::string &input, bool success, const std::string &output,
                           const crypto::SecretBytes &key, int status)> completion);
    // completion(input, success, output, status): the opened file beside the
    // input, named outputFileName (a plain name: no "/", not "." or "..").
    void decryptURLKeyOutputFileNameCompletionBlock(
        const std::string &path, const Bytes &key, const std::string &outputFileName,
        std::function<void(const std::string &input, bool success, const std::string &output, int status)> completion);
};

void incrementTransferCount();
void decrementTransferCount();
int64_t currentTransfers();

// Whether a name is a plain file name.
bool isPlainFileName(const std::string &name);

}  // namespace platform::transfer
