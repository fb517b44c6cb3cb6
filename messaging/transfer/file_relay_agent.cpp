/*
 * Turns a client's message into an upload or a download and replies when that ends. handleMessage
 * wraps the message in a Request, which the completion blocks carry along; handleSend and
 * handleReceive check the path, start the controllers and end through finish(), which replies on
 * the main queue and releases what the Request held. The transfer count goes up in handleMessage
 * and down in finish(), and the idle check reads it to decide whether to exit. A path that skipped
 * finish() would leave the client without its reply and the process running.
 */
#include "messaging/transfer/file_relay_agent.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/chatcore/chat_core.h"
#include "platform/ipc/error_event.h"
#include "platform/ipc/lifecycle.h"
#include "platform/prefs/prefs.h"
#include "platform/relay/messaging_log.h"
#include "platform/transfer/transfer.h"

namespace messaging {

namespace cc = platform::chatcore;
namespace tr = platform::transfer;
using platform::Bytes;
using platform::Error;
using platform::Value;

namespace {

// Allocated once and not destroyed, so the handle still works for a block that logs while
// std::exit is running the static destructors.
const platform::log::Handle &log() {
    static const auto *h = new platform::log::Handle(platform::relay::IMLogHandleForCategory("Transfer"));
    return *h;
}

// A missing key reads as an empty string, so callers can't tell it from a key sent empty.
std::string text(const Value &message, const char *key) {
    const Value *v = message.get(key);
    return v ? v->stringValue() : std::string();
}

// A device path from the request ("file://" taken off).
std::string devicePath(std::string path) {
    if (path.rfind("file://", 0) == 0) path = path.substr(7);
    return path;
}

// No error gives a null value, which finish() leaves out, so a successful reply has no "error" key
// at all.
Value errorValue(const std::optional<Error> &error) {
    if (!error) return Value();
    return Value(Value::Dictionary{{"domain", error->domain()},
                                   {"code", error->code()},
                                   {"description", error->localizedDescription()}});
}

// Owns an open descriptor and closes it when the last shared_ptr to it goes. path() names the open
// file or folder itself, so a rename or a swapped link at the original path does not redirect it.
// That name works in this process and while the descriptor is open, which is why the Request holds
// it.
struct Descriptor {
    int fd = -1;
    explicit Descriptor(int f) : fd(f) {}
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
    std::string path() const { return "/proc/self/fd/" + std::to_string(fd); }
};

}  // namespace

// What one transfer needs until its reply. The completion blocks share it, so it lives as long as
// the controllers hold them, even if the client's handler has long returned.
struct FileRelayAgent::Request {
    std::shared_ptr<platform::ipc::Connection> peer;
    Value message;
    std::unique_ptr<platform::ipc::Transaction> transaction;
    std::shared_ptr<Descriptor> file, folder;  // held until the reply
};

std::shared_ptr<FileRelayAgent> FileRelayAgent::create(Options options) {
    if (!options.mainQueue) options.mainQueue = platform::dispatch::Queue::main();
    if (!options.exit) options.exit = [](int status) { std::exit(status); };
    return std::shared_ptr<FileRelayAgent>(new FileRelayAgent(std::move(options)));
}

void FileRelayAgent::serve(const std::shared_ptr<platform::ipc::Listener> &listener) {
    std::weak_ptr<FileRelayAgent> weak = weak_from_this();
    listener->setEventHandler([weak](const platform::ipc::ListenerEvent &event) {
        if (auto self = weak.lock(); self && event.peer) self->handleNewPeer(event.peer);
    });
    listener->activate();
}

void FileRelayAgent::handleNewPeer(const std::shared_ptr<platform::ipc::Connection> &peer) {
    // Checked before activation, so a peer without the entitlement is cancelled before a message
    // handler is ever set for it.
    if (!peer->hasEntitlement(kFileRelayClientEntitlement)) {
        log().error("Denying connection from pid %d: it does not have %s", peer->peer().pid(),
                    kFileRelayClientEntitlement);
        peer->cancel();
        return;
    }
    peer->setTargetQueue(options_.mainQueue);
    std::weak_ptr<FileRelayAgent> weak = weak_from_this();
    // Held weakly because the connection stores the handler below; a strong pointer would make it
    // own itself.
    std::weak_ptr<platform::ipc::Connection> connection = peer;
    peer->setEventHandler([weak, connection](const Value &message) {
        auto self = weak.lock();
        auto c = connection.lock();
        if (self && c) self->handleMessage(c, message);
    });
    peer->activate();
}

void FileRelayAgent::handleMessage(const std::shared_ptr<platform::ipc::Connection> &peer, const Value &message) {
    // Connection errors and values that are not dictionaries stop here, before the count goes up,
    // so they need no finish() and get no reply.
    if (!message.isDictionary() || message.contains(platform::ipc::kErrorKey)) return;
    auto request = std::make_shared<Request>();
    request->peer = peer;
    request->message = message;
    // The transaction and the count are taken before any work starts, since a refusal below may
    // reach finish() at once and give both back.
    request->transaction = std::make_unique<platform::ipc::Transaction>();
    tr::incrementTransferCount();
    // A request without "isSend" is treated as a download.
    const Value *isSend = message.get("isSend");
    if (isSend && isSend->boolValue())
        handleSend(request);
    else
        handleReceive(request);
}

// Ends a request; it must run once for each, as a second run would take the count down for some
// other transfer. Completions may come from elsewhere, so the reply and the releases are posted to
// the main queue, and the block holds the agent until it has run.
void FileRelayAgent::finish(const std::shared_ptr<Request> &request, Value::Dictionary reply) {
    auto agent = shared_from_this();
    options_.mainQueue->async([agent, request, reply = std::move(reply)]() mutable {
        Value answer = platform::ipc::createReply(request->message);
        if (answer.isDictionary())
            for (auto &[key, value] : reply)
                if (!value.isNull()) answer.set(key, std::move(value));
        // The reply goes out before the transaction is dropped, so the process still counts as
        // busy while it is being sent.
        request->peer->send(answer);
        request->transaction.reset();
        request->file.reset();
        request->folder.reset();
        tr::decrementTransferCount();
        // With two transfers under way, the first to end brings the count from 2 to 1 and
        // schedules nothing; the second brings it to 0 and starts the delay.
        if (tr::currentTransfers() <= 0) {
            log().notice("No Transfers remain, we will shut down in 10 seconds");
            agent->scheduleIdleCheck();
        }
    });
}

void FileRelayAgent::scheduleIdleCheck() {
    std::weak_ptr<FileRelayAgent> weak = weak_from_this();
    options_.mainQueue->after(options_.idleDelay, [weak] {
        auto self = weak.lock();
        if (!self) return;
        // The count is read again because a transfer may have started during the delay. With 10 s,
        // if one ends at 0 s and another runs from 8 s to 15 s, the check at 10 s finds 1 and
        // returns; the second's finish() schedules the check at 25 s that exits.
        if (const int64_t remaining = tr::currentTransfers(); remaining > 0) {
            log().info("Idle check: %lld transfers remain", static_cast<long long>(remaining));
            return;
        }
        log().notice("Idle exiting, we're done here");
        self->options_.exit(0);
    });
}

namespace {

// Progress on the client's connection, as one-way messages.
tr::ProgressBlock progressTo(std::shared_ptr<platform::ipc::Connection> peer, const char *line) {
    // The block owns the connection, so progress can be sent for as long as the controller keeps
    // the block. The line is kept as a bare pointer: it must outlive the block, as a literal does,
    // and take two %llu values, done and then total.
    return [peer = std::move(peer), line](uint64_t done, uint64_t total, uint64_t speed) {
        log().info(line, static_cast<unsigned long long>(done), static_cast<unsigned long long>(total));
        peer->send(Value(Value::Dictionary{{"__message_type__", int64_t{1}},
                                           {"transferredBytes", static_cast<int64_t>(done)},
                                           {"totalBytes", static_cast<int64_t>(total)},
                                           {"transferSpeed", static_cast<int64_t>(speed)}}));
    };
}

}  // namespace

// Opens and checks the file, then uploads either it or an encrypted copy. Refusals and completions
// alike end in sendReply, which measures what was sent, removes the copy and calls finish().
void FileRelayAgent::handleSend(const std::shared_ptr<Request> &request) {
    const Value &m = request->message;
    const std::string path = devicePath(text(m, "transferURL"));
    const std::string topic = text(m, "topic"), transferID = text(m, "ID");
    const Value userInfo = m.get("userInfo") ? *m.get("userInfo") : Value::dictionary();
    // sealed: the encrypted copy that was sent, empty when the file itself was.
    auto sendReply = [this, request, path](const tr::SendResult &result, const Bytes &key,
                                           const std::string &sealed = {}) {
        // "fileSize" starts at 0 and stays so when nothing can be measured, so the key is present
        // in failed replies too.
        Value::Dictionary reply{{"ownerID", result.ownerID},
                                {"requestURLString", result.requestURLString},
                                {"additionalErrorInfo", result.additionalErrorInfo},
                                {"signature", result.signature},
                                {"success", result.success},
                                {"fileSize", int64_t{0}},
                                {"error", errorValue(result.error)}};
        // Present after an upload of an encrypted copy; the direct upload and the refusals pass an
        // empty key.
        if (!key.empty()) reply["encryptionKey"] = key;
        // The size of what was sent: the encrypted copy, or the file opened
        // inside the attachments folder; a path the request named is never
        // looked at, so a refused one tells nothing of its file.
        struct stat st {};
        // Measured before the removal below, after which the copy's name would lead nowhere. The
        // plain file is measured through its descriptor, so the size is that of the file that was
        // opened.
        if (!sealed.empty() ? ::stat(sealed.c_str(), &st) == 0
                            : (request->file && ::fstat(request->file->fd, &st) == 0))
            reply["fileSize"] = static_cast<int64_t>(st.st_size);
        else
            log().error("Transfer: Error reading attributes of file %s (%s)", path, std::strerror(errno));
        // The sealed copy is gone before the client hears the send is over.
        if (!sealed.empty()) {
            log().info("Cleaning up encrypted attachment path: %s", sealed);
            std::error_code ec;
            if (!std::filesystem::remove(sealed, ec) && ec)
                log().error("Error cleaning up encrypted attachment path: %s  error: %s", sealed, ec.message());
        }
        finish(request, std::move(reply));
    };

    // Only a file inside the attachments folder, reached through no link.
    const int fd = cc::IMOpenAttachmentFile(path);
    if (fd >= 0) request->file = std::make_shared<Descriptor>(fd);
    // errno still belongs to the open here, as nothing else runs in between when it fails. ENOENT
    // is let through as a missing file; other failures are refused below.
    const bool missing = fd < 0 && errno == ENOENT;
    if (fd < 0 && !missing) {
        log().error("Refusing to send %s: not an attachment file", path);
        sendReply({.path = path,
                   .success = false,
                   .error = Error::make(tr::kIMTransferServicesErrorDomain, tr::kIMTransferErrorFile,
                                        "the file is not an attachment file"),
                   .additionalErrorInfo = {},
                   .ownerID = {},
                   .requestURLString = {},
                   .signature = {}},
                  {});
        return;
    }
    struct stat st {};
    // For a missing file there is no descriptor: the size is logged as -1 and the limit below does
    // not apply.
    const bool sized = request->file && ::fstat(request->file->fd, &st) == 0;
    log().info("File attributes are: size %lld  (error: %s)", sized ? static_cast<long long>(st.st_size) : -1LL,
               sized ? "none" : "no such file");
    // The limit itself is allowed: 104857600 bytes pass and 104857601 are refused. It is tested on
    // the file as opened, before any encryption.
    if (sized && static_cast<uint64_t>(st.st_size) > kFileRelayMaxFileSize) {
        log().error("  ** File is too large - failing, over max size of: %d", static_cast<int>(kFileRelayMaxFileSize));
        sendReply({.path = path,
                   .success = false,
                   .error = Error::make(tr::kIMTransferServicesErrorDomain, tr::kIMTransferErrorTooLarge, ""),
                   .additionalErrorInfo = {},
                   .ownerID = {},
                   .requestURLString = {},
                   .signature = {}},
                  {});
        return;
    }
    log().info(" => File passes file size restrictions");
    // A missing file goes on to the controller, whose completion says so,
    // by no name at all: its name looked up again there could by then lead
    // through a link out of the attachments folder.
    const std::string source = request->file ? request->file->path() : std::string();
    const Value *encrypt = m.get("encryptFile");
    if (encrypt && encrypt->boolValue()) {
        log().info("Sending file for encryption");
        // The source names an open descriptor, so that must stay open while the file is read; the
        // request captured by the block, directly and through sendReply, sees to it.
        tr::IMTransferEncryptionController::sharedInstance().encryptURLCompletionBlock(
            source, [request, path, topic, transferID, userInfo, sendReply](
                        const std::string &, bool success, const std::string &output,
                        const platform::crypto::SecretBytes &key, int) {
                if (!success) {
                    // Nothing is sent when the copy could not be sealed.
                    sendReply({.path = path,
                               .success = false,
                               .error = Error::make(tr::kIMTransferServicesErrorDomain, tr::kIMTransferErrorCrypto,
                                                    "the file could not be encrypted"),
                               .additionalErrorInfo = {},
                               .ownerID = {},
                               .requestURLString = {},
                               .signature = {}},
                              {});
                    return;
                }
                // The key comes by reference and the upload may complete after this callback has
                // returned, so the completion gets its own copy.
                const Bytes keyBytes(key.view().begin(), key.view().end());
                tr::IMTransferController::sharedInstance().sendFilePathTopicTransferIDUserInfoProgressBlockCompletionBlock(
                    output, topic, transferID, userInfo, progressTo(request->peer, "Upload progress update (%llu of %llu)"),
                    [sendReply, keyBytes, output](const tr::SendResult &result) {
                        // Passing the output's path makes sendReply report the size of the
                        // encrypted copy and delete it, whether the upload succeeded or not.
                        sendReply(result, keyBytes, output);
                    });
            });
        return;
    }
    log().info("Sending file directly");
    // No copy is named in this completion, so sendReply measures the opened file and deletes
    // nothing.
    tr::IMTransferController::sharedInstance().sendFilePathTopicTransferIDUserInfoProgressBlockCompletionBlock(
        source, topic, transferID, userInfo, progressTo(request->peer, "Update progress update (%llu of %llu)"),
        [sendReply](const tr::SendResult &result) { sendReply(result, {}); });
}

// Downloads into an opened folder and, when the request brings a key, decrypts the result to the
// requested name. The reply block captures the request, which keeps the folder open through both
// steps.
void FileRelayAgent::handleReceive(const std::shared_ptr<Request> &request) {
    const Value &m = request->message;
    const std::string transferID = text(m, "transferID"), topic = text(m, "topic");
    const std::string receivePath = devicePath(text(m, "receivePath"));
    const Value *keyValue = m.get("decryptionKey");
    // A missing key, or one that is not data, becomes empty, and an empty key means below that the
    // download is stored as it comes, without decryption.
    const Bytes key = keyValue && keyValue->asData() ? *keyValue->asData() : Bytes();
    const Value *signatureValue = m.get("signature");
    const Bytes signature = signatureValue && signatureValue->asData() ? *signatureValue->asData() : Bytes();
    const uint64_t size = m.get("file-size") ? m.get("file-size")->uintValue() : 0;

    auto reply = [this, request, transferID](const std::string &path, bool success, std::optional<Error> error,
                                             const std::string &info) {
        // Read at each reply, so the setting can be switched while the agent runs. It overrides
        // the outcome, refusals included, and replaces whatever error there was.
        if (platform::prefs::copyValue(kFileRelayPreferencesDomain, "FailAttachmentDownload").boolValue()) {
            log().error("************* Failed attachment download is on ***********************");
            success = false;
            error = Error::make("com.ovrin.private.filerelayagentForcedFailure", 0, "");
        }
        finish(request, {{"transferID", transferID},
                         {"path", path},
                         {"additionalErrorInfo", info},
                         {"success", success},
                         {"error", errorValue(error)}});
    };

    // Written only into a folder inside the attachments folder, by a plain name.
    const auto slash = receivePath.rfind('/');
    // "/a/b/c.jpg" splits into the folder "/a/b" and the name "c.jpg". Without a slash both stay
    // empty.
    const std::string folder = slash == std::string::npos ? std::string() : receivePath.substr(0, slash);
    const std::string name = slash == std::string::npos ? std::string() : receivePath.substr(slash + 1);
    // The name is tested first, and the folder is opened when it passes. A bad name gives -1 just
    // as a failed open does, so both take the one refusal below.
    const int fd = tr::isPlainFileName(name) ? cc::IMOpenAttachmentFolder(folder) : -1;
    if (fd < 0) {
        log().error("Refusing to receive into %s: not inside the attachments folder", receivePath);
        reply(receivePath, false,
              Error::make(tr::kIMTransferServicesErrorDomain, tr::kIMTransferErrorFile, "not an attachment path"), "");
        return;
    }
    request->folder = std::make_shared<Descriptor>(fd);
    // With descriptor 9 and the name "c.jpg", the download goes to "/proc/self/fd/9/c.jpg", or to
    // "/proc/self/fd/9/c.jpg.download" when there is a key. Going through the descriptor keeps the
    // output in the folder that was checked, even if its path is changed meanwhile.
    const std::string base = request->folder->path();
    // An encrypted download lands beside its output, which takes the name.
    const std::string downloadName = key.empty() ? name : name + ".download";
    tr::IMTransferController::sharedInstance()
        .receiveFileTransferTopicPathRequestURLStringOwnerIDSignatureFileSizeProgressBlockCompletionBlock(
            transferID, topic, base + "/" + downloadName, text(m, "urlString"), text(m, "ownerID"), signature, size,
            progressTo(request->peer, "Download progress update (%llu of %llu)"),
            [reply, key, base, name, downloadName, receivePath, folder](const tr::ReceiveResult &result) {
                // The reply is sent from here when the download failed or needs no decryption. A
                // success names receivePath, as the descriptor path would mean nothing in the
                // client's process; a failure names no file.
                if (!result.success || key.empty()) {
                    reply(result.success ? receivePath : std::string(), result.success, result.error,
                          result.additionalErrorInfo);
                    return;
                }
                tr::IMTransferEncryptionController::sharedInstance().decryptURLKeyOutputFileNameCompletionBlock(
                    base + "/" + downloadName, key, name,
                    [reply, receivePath, base, downloadName](const std::string &, bool success, const std::string &,
                                                             int) {
                        // The encrypted download goes whether or not it opened:
                        // the client knows it by no name, so a failed one would
                        // stay in the attachments folder for good.
                        std::error_code ec;
                        // Done before the reply, since finish() closes the folder and the path
                        // built on its descriptor then stops working. remove() returns false with
                        // no error code when the file does not exist, so that case is not logged.
                        if (!std::filesystem::remove(base + "/" + downloadName, ec) && ec)
                            log().error("Error cleaning up encrypted attachment path: %s  error: %s", downloadName,
                                        ec.message());
                        // The client hears of success once the decrypted file is in place under
                        // the name it asked for; otherwise the path is empty.
                        reply(success ? receivePath : std::string(), success,
                              success ? std::nullopt
                                      : std::optional<Error>(Error::make(tr::kIMTransferServicesErrorDomain,
                                                                         tr::kIMTransferErrorCrypto,
                                                                         "the file could not be decrypted")),
                              "");
                    });
            });
}

}  // namespace messaging
