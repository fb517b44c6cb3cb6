/*
 * Uploads and downloads attachments over HTTP, and seals or opens them with AES-256-GCM. A
 * transfer checks its input, builds a request and starts a session of its own with a
 * TransferDelegate; the delegate gathers progress and body, and its completed callback turns the
 * outcome into one result for the caller. Input that fails the checks is reported through the
 * controller's queue as well, not from inside the call. Encryption and decryption differ: they do
 * their work on the calling thread and call the completion before they return.
 */
#include "platform/transfer/transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "platform/crypto/cipher.h"
#include "platform/crypto/digest.h"
#include "platform/crypto/secret_file.h"
#include "platform/paths/paths.h"
#include "platform/prefs/prefs.h"
#include "platform/urlload/session.h"

namespace platform::transfer {

namespace ul = platform::urlload;

namespace {

// Moved only by the increment and decrement functions; sending and receiving leave it alone. It is
// signed and has no floor, so unmatched decrements take it below zero.
std::atomic<int64_t> gTransfers{0};

Error transferError(IMTransferErrorCode code, std::string why) {
    return Error::make(kIMTransferServicesErrorDomain, code, std::move(why));
}

// Pairs of hex digits, nothing else (no sign, no blank).
std::optional<Bytes> unhex(const std::string &text) {
    // The value of one digit, or -1. For "0a0B" the pairs are 0 and 10, then 0 and 11, giving the
    // bytes 0x0a and 0x0b.
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    // An odd length is refused first, which also keeps text[i + 1] in range below. Empty text
    // passes and gives empty bytes, not nullopt.
    if (text.size() % 2) return std::nullopt;
    Bytes out;
    out.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        const int high = digit(text[i]), low = digit(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        out.push_back(static_cast<uint8_t>(high * 16 + low));
    }
    return out;
}

// One transfer's session delegate: progress, the body, the end.
class TransferDelegate : public ul::URLSessionDelegate {
  public:
    ProgressBlock progress;
    // Set for downloads only. It has to run before completed, which reads the flag it leaves.
    std::function<void(const ul::URL &location, const std::optional<ul::URLResponse> &response)> downloaded;
    std::function<void(std::optional<ul::URLResponse>, const Bytes &body, const std::optional<Error> &)> completed;

    void URLSessionTaskDidSendBodyDataTotalBytesSentTotalBytesExpectedToSend(const std::shared_ptr<ul::URLSession> &,
                                                                             const std::shared_ptr<ul::URLSessionTask> &,
                                                                             int64_t, int64_t sent,
                                                                             int64_t expected) override {
        report(sent, expected);
    }
    void URLSessionDownloadTaskDidWriteDataTotalBytesWrittenTotalBytesExpectedToWrite(
        const std::shared_ptr<ul::URLSession> &, const std::shared_ptr<ul::URLSessionDownloadTask> &, int64_t,
        int64_t written, int64_t expected) override {
        report(written, expected);
    }
    void URLSessionDataTaskDidReceiveData(const std::shared_ptr<ul::URLSession> &,
                                          const std::shared_ptr<ul::URLSessionDataTask> &, const Bytes &data) override {
        // The size is checked before the append, so the last block may carry the body past 64 KiB;
        // later blocks are dropped. This bounds the memory a long answer can take, at the price
        // that a cut answer will hardly parse.
        if (body_.size() < 64 * 1024) body_.insert(body_.end(), data.begin(), data.end());
    }
    void URLSessionDownloadTaskDidFinishDownloadingToURL(const std::shared_ptr<ul::URLSession> &,
                                                         const std::shared_ptr<ul::URLSessionDownloadTask> &task,
                                                         const ul::URL &location) override {
        if (downloaded) downloaded(location, task->response());
    }
    void URLSessionTaskDidCompleteWithError(const std::shared_ptr<ul::URLSession> &,
                                            const std::shared_ptr<ul::URLSessionTask> &task,
                                            const std::optional<Error> &error) override {
        if (completed) completed(task->response(), body_, error);
        // Dropping the callbacks lets go of the caller's blocks and all they capture, however long
        // the delegate lives on, and a second end event would find nothing to call.
        completed = nullptr;
        progress = nullptr;
        downloaded = nullptr;
    }

  private:
    void report(int64_t done, int64_t total) {
        if (!progress) return;
        // Speed is the average since the delegate was made, not the current rate: 3000 bytes after
        // 2 seconds report 1500 per second. The zero check avoids a division by zero on the first
        // event.
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        const uint64_t speed = seconds > 0 ? static_cast<uint64_t>(static_cast<double>(done) / seconds) : 0;
        // A negative total, such as -1 for an unknown length, is reported as 0; cast straight to
        // unsigned it would become a huge number.
        progress(static_cast<uint64_t>(std::max<int64_t>(done, 0)), static_cast<uint64_t>(std::max<int64_t>(total, 0)),
                 speed);
    }
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    Bytes body_;
};

std::optional<std::string> serverURL() {
    const Value v = prefs::copyValue(kTransferSettingsDomain, kTransferServerURLKey);
    // A missing setting, one that is not a string and an empty one all count as no server.
    if (!v.isString() || v.stringValue().empty()) return std::nullopt;
    // Trailing slashes are dropped because the caller appends "/upload"; a setting ending in "//"
    // would otherwise give three slashes in a row.
    std::string url = v.stringValue();
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

}  // namespace

bool isPlainFileName(const std::string &name) {
    // Without '/' and the two dot names, the name cannot leave the folder it is joined to. The NUL
    // check matters because a C path would end there, naming another file than the string does.
    // The length counts bytes: 255 pass, 256 do not.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos && name.size() <= 255;
}

void incrementTransferCount() { ++gTransfers; }
void decrementTransferCount() { --gTransfers; }
int64_t currentTransfers() { return gTransfers; }

IMTransferController &IMTransferController::sharedInstance() {
    // Allocated once and never deleted, so the controller stays usable for callbacks that run
    // while the process is ending.
    static auto *controller = new IMTransferController();
    return *controller;
}

void IMTransferController::setQueue(std::shared_ptr<dispatch::Queue> queue) { queue_ = std::move(queue); }

std::shared_ptr<dispatch::Queue> IMTransferController::queue() {
    // Made on first use when none was set. Being serial, it runs the callbacks of all transfers
    // that share it one at a time; after setQueue(nullptr) the next call makes a new one.
    if (!queue_) queue_ = dispatch::Queue::createSerial("com.ovrin.imtransferservices.transfers");
    return queue_;
}

void IMTransferController::sendFilePathTopicTransferIDUserInfoProgressBlockCompletionBlock(
    const std::string &path, const std::string &topic, const std::string &transferID, const Value &,
    ProgressBlock progress, std::function<void(const SendResult &)> completion) {
    // Taken once, so a later setQueue does not move a transfer that has already begun. The user
    // info argument is not used.
    auto q = queue();
    SendResult failed;
    failed.path = path;
    auto server = serverURL();
    // The server is checked before the file, so when both are wrong the caller gets
    // kIMTransferErrorNoServer.
    auto url = server ? ul::URL::fromString(*server + "/upload") : std::nullopt;
    if (!url) {
        failed.error = transferError(kIMTransferErrorNoServer, "no attachment server is set");
        q->async([completion, failed] { completion(failed); });
        return;
    }
    struct stat st {};
    // stat follows links, so a link to a regular file is accepted; a folder or a device is not.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        failed.error = transferError(kIMTransferErrorFile, "the file cannot be read");
        q->async([completion, failed] { completion(failed); });
        return;
    }
    ul::URLRequest request(*url);
    request.setHTTPMethod("POST");
    request.setValueForHTTPHeaderField(transferID, "X-Transfer-ID");
    request.setValueForHTTPHeaderField(topic, "X-Topic");
    request.setValueForHTTPHeaderField("application/octet-stream", "Content-Type");
    auto delegate = std::make_shared<TransferDelegate>();
    delegate->progress = std::move(progress);
    // Runs once at the end of the upload. A network error is judged before the status, and any
    // status but 200 counts as a refusal, with its number in additionalErrorInfo.
    delegate->completed = [completion, path](std::optional<ul::URLResponse> response, const Bytes &body,
                                             const std::optional<Error> &error) {
        SendResult r;
        r.path = path;
        if (error) {
            r.error = transferError(kIMTransferErrorNetwork, error->localizedDescription());
        } else if (!response || response->statusCode() != 200) {
            r.error = transferError(kIMTransferErrorServer, "the server refused the file");
            r.additionalErrorInfo = response ? std::to_string(response->statusCode()) : std::string();
        } else {
            // With exceptions off, bad JSON gives a discarded value, for which is_object() is
            // false. That test must come first, because value() throws on anything but an object.
            auto json = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
            std::optional<Bytes> signature;
            if (json.is_object() && json.value("ownerID", nlohmann::json()).is_string() &&
                json.value("url", nlohmann::json()).is_string() && json.value("signature", nlohmann::json()).is_string())
                signature = unhex(json["signature"].get<std::string>());
            // Set only when all three fields are strings and the signature is hex, so a result is
            // never half filled: the fields are stored together or the answer fails.
            if (signature) {
                r.ownerID = json["ownerID"].get<std::string>();
                r.requestURLString = json["url"].get<std::string>();
                r.signature = std::move(*signature);
                r.success = true;
            } else {
                r.error = transferError(kIMTransferErrorServer, "the server's answer does not parse");
            }
        }
        completion(r);
    };
    // The delegate's callbacks are given the controller's queue, so progress and completion arrive
    // there.
    auto session = ul::URLSession::sessionWithConfigurationDelegateDelegateQueue(
        ul::URLSessionConfiguration::ephemeralSessionConfiguration(), delegate, q);
    auto task = session->uploadTaskWithRequestFromFile(request, ul::URL::fileURLWithPath(path));
    if (task) task->resume();
    // Each transfer has its own session, which is told to end once its task is done; the task just
    // started still runs to its end.
    session->finishTasksAndInvalidate();
}

void IMTransferController::receiveFileTransferTopicPathRequestURLStringOwnerIDSignatureFileSizeProgressBlockCompletionBlock(
    const std::string &transferID, const std::string &, const std::string &path, const std::string &requestURLString,
    const std::string &ownerID, const Bytes &signature, uint64_t, ProgressBlock progress,
    std::function<void(const ReceiveResult &)> completion) {
    // The topic and file size arguments are not used: neither is sent, and the received length is
    // not compared with anything.
    auto q = queue();
    ReceiveResult failed;
    failed.transferID = transferID;
    failed.path = path;
    auto url = ul::URL::fromString(requestURLString);
    if (!url) {
        failed.error = transferError(kIMTransferErrorServer, "no request URL");
        q->async([completion, failed] { completion(failed); });
        return;
    }
    ul::URLRequest request(*url);
    request.setValueForHTTPHeaderField(ownerID, "X-Owner-ID");
    request.setValueForHTTPHeaderField(crypto::hex(signature), "X-Signature");
    auto delegate = std::make_shared<TransferDelegate>();
    delegate->progress = std::move(progress);
    // Shared by the two callbacks below, which run after this method has returned; a local
    // variable would be gone by then.
    auto placed = std::make_shared<bool>(false);
    // Into place whole, never through a link or hard link planted beside it;
    // the body of a refusal is no file, and leaves what is at path alone.
    delegate->downloaded = [path, placed](const ul::URL &location, const std::optional<ul::URLResponse> &response) {
        // Leaves placed false, and completed then reports the refusal from the same status.
        if (!response || response->statusCode() != 200) return;
        *placed = platform::paths::copyFileWhole(location.path(), path, 0600);
    };
    delegate->completed = [completion, transferID, path, placed](std::optional<ul::URLResponse> response, const Bytes &,
                                                                 const std::optional<Error> &error) {
        ReceiveResult r;
        r.transferID = transferID;
        r.path = path;
        // The order picks the most telling cause: after a 404 placed is false too, but the caller
        // should hear of the server and not of a file that could not be written.
        if (error)
            r.error = transferError(kIMTransferErrorNetwork, error->localizedDescription());
        else if (!response || response->statusCode() != 200)
            r.error = transferError(kIMTransferErrorServer, "the server has no such file");
        else if (!*placed)
            r.error = transferError(kIMTransferErrorFile, "the file cannot be written");
        else
            r.success = true;
        // A file may have been placed before the transfer ended in an error. It is removed, so a
        // failed result leaves no new file at path; when nothing was placed, the old file there is
        // not touched.
        if (!r.success && *placed) {
            std::error_code ec;
            std::filesystem::remove(path, ec);
        }
        completion(r);
    };
    auto session = ul::URLSession::sessionWithConfigurationDelegateDelegateQueue(
        ul::URLSessionConfiguration::ephemeralSessionConfiguration(), delegate, q);
    auto task = session->downloadTaskWithRequest(request);
    if (task) task->resume();
    session->finishTasksAndInvalidate();
}

IMTransferEncryptionController &IMTransferEncryptionController::sharedInstance() {
    static auto *controller = new IMTransferEncryptionController();
    return *controller;
}

namespace {

// Gives the whole content or nothing: a file that cannot be opened, is not regular, is over the
// limit or ends early yields nullopt. An empty file yields empty bytes.
std::optional<Bytes> readWhole(const std::string &path, size_t limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<Bytes> out;
    // Checked on the open descriptor, so the type and size belong to the very file that is read,
    // even if the path is replaced meanwhile.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= limit) {
        Bytes data(static_cast<size_t>(st.st_size));
        size_t got = 0;
        // read may return less than was asked, so the loop goes on until the size is reached. A
        // file that shrank meanwhile ends the loop early and fails the test below.
        while (got < data.size()) {
            const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        if (got == data.size()) out = std::move(data);
    }
    ::close(fd);
    return out;
}

// Sealing and opening hold the whole file in memory, so this also bounds the memory used:
// 134217728 bytes are accepted, one more is not.
constexpr size_t kMaxEncryptedFile = 128u * 1024 * 1024;

}  // namespace

void IMTransferEncryptionController::encryptURLCompletionBlock(
    const std::string &path,
    std::function<void(const std::string &, bool, const std::string &, const crypto::SecretBytes &, int)> completion) {
    // A new key for each call; it reaches the caller only through the completion and is not stored
    // here, so without it the sealed copy cannot be opened again.
    const crypto::SecretBytes key(crypto::randomBytes(32));
    auto plain = readWhole(path, kMaxEncryptedFile);
    std::optional<Bytes> sealed;
    if (plain) sealed = crypto::aeadSealWithRandomNonce(crypto::AEADAlgorithm::kAES256GCM, key.view(), *plain);
    const std::string folder = paths::resolve(kTransferFolder);
    std::string output;
    // The folder is prepared only when there is something to store. The random name keeps two
    // sealed copies of one file apart.
    if (sealed && crypto::prepareSecretFolder(folder)) {
        output = folder + "/" + Value::Uuid::random().string() + ".enc";
        if (!paths::writeFileWhole(output, std::string_view(reinterpret_cast<const char *>(sealed->data()), sealed->size()),
                                   0600))
            output.clear();
    }
    // An empty output stands for every failure above, be it reading, sealing, preparing the folder
    // or writing, and all of them report the same code.
    if (output.empty()) {
        completion(path, false, "", crypto::SecretBytes(), kIMTransferErrorCrypto);
        return;
    }
    completion(path, true, output, key, 0);
}

void IMTransferEncryptionController::decryptURLKeyOutputFileNameCompletionBlock(
    const std::string &path, const Bytes &key, const std::string &outputFileName,
    std::function<void(const std::string &, bool, const std::string &, int)> completion) {
    // Both checks come before any file access: the name is joined to a folder below, and AES-256
    // takes a key of exactly 32 bytes.
    if (!isPlainFileName(outputFileName) || key.size() != 32) {
        completion(path, false, "", kIMTransferErrorCrypto);
        return;
    }
    // A sealed file is longer than its plain text by the nonce and the tag, so the limit is
    // raised; otherwise a file sealed at the full limit could not be opened again.
    auto sealed = readWhole(path, kMaxEncryptedFile + 64);
    std::optional<crypto::SecretBytes> plain;
    if (sealed) plain = crypto::aeadOpenWithLeadingNonce(crypto::AEADAlgorithm::kAES256GCM, key, *sealed);
    const std::string output = std::filesystem::path(path).parent_path().string() + "/" + outputFileName;
    // The order matters: plain is dereferenced only once it is known to be set, and an output name
    // equal to the sealed file's own is refused before the write would replace it.
    if (!plain || output == path ||
        !paths::writeFileWhole(output, std::string_view(reinterpret_cast<const char *>(plain->view().data()), plain->view().size()))) {
        completion(path, false, "", kIMTransferErrorCrypto);
        return;
    }
    completion(path, true, output, 0);
}

}  // namespace platform::transfer
