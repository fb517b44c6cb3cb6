#include "platform/diagnosis/diagnosis_service.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <utility>

#include "platform/archivecopier/zip_writer.h"
#include "platform/ipc/service_core.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"

namespace platform::diagnosis {
namespace {

namespace fs = std::filesystem;

const log::Handle &logger() {
    static const log::Handle *h = new log::Handle("com.ovrin.troveshot", "service");
    return *h;
}

Value failure(Value reply, const std::string &why) {
    reply.set("success", false);
    reply.set("error", why);
    return reply;
}

std::string realPath(const std::string &path) {
    char *real = ::realpath(path.c_str(), nullptr);
    if (!real) return {};
    std::string out(real);
    free(real);
    return out;
}

// The folder's files, folders and links (as links). What is none of them,
// a logger's pipe or socket, is left out, and an entry that cannot be
// copied leaves out only itself: either would end a whole-folder copy there.
// The first failure's text (its entry as shown under `shown`), or empty.
std::string copyLogs(const fs::path &from, const fs::path &to, const std::string &shown) {
    std::string why;
    auto note = [&](const fs::path &entry, const std::string &what) {
        if (why.empty())
            why = (fs::path(shown) / entry.lexically_relative(from)).lexically_normal().string() + ": " + what;
    };
    std::error_code ec;
    fs::create_directories(to, ec);
    if (ec) return ec.message();
    fs::recursive_directory_iterator it(from, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const fs::path target = to / it->path().lexically_relative(from);
        std::error_code e;
        const fs::file_status status = it->symlink_status(e);
        if (e) {
            note(it->path(), e.message());
            continue;
        }
        if (fs::is_symlink(status)) fs::copy_symlink(it->path(), target, e);
        else if (fs::is_directory(status)) fs::create_directory(target, e);
        else if (fs::is_regular_file(status)) fs::copy_file(it->path(), target, e);
        else note(it->path(), "neither a file, a folder nor a link");
        if (e) note(it->path(), e.message());
    }
    if (ec) note(from, ec.message());
    return why;
}

}  // namespace

std::vector<std::string> troveshotLogFolders() {
    return {"/var/log", "/var/mobile/Library/Logs/CrashReporter"};
}

std::optional<std::string> troveshotPathFromReply(const Value &reply) {
    if (!reply.isDictionary()) return std::nullopt;
    const Value *success = reply.get("success");
    const Value *path = reply.get("path");
    if (!success || !success->boolValue() || !path || !path->asString()) return std::nullopt;
    const fs::path named = fs::path(*path->asString());
    const fs::path folder(kTroveshotOutputFolder);
    // Lexically inside the folder, one name below it.
    if (!named.is_absolute() || named.lexically_normal() != named || named.parent_path() != folder ||
        named.filename().empty() || named.filename() == "." || named.filename() == "..")
        return std::nullopt;
    const std::string resolved = paths::resolve(named.string());
    const std::string resolvedFolder = paths::resolve(folder.string());
    struct stat st {};
    if (lstat(resolvedFolder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    if (lstat(resolved.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    // And truly there, with no link on the way.
    const std::string realFolder = realPath(resolvedFolder);
    const std::string realFile = realPath(resolved);
    if (realFolder.empty() || realFile != realFolder + "/" + named.filename().string()) return std::nullopt;
    return resolved;
}

std::shared_ptr<TroveshotService> TroveshotService::createWithListener(std::shared_ptr<ipc::Listener> listener) {
    if (!listener) return nullptr;
    auto service = std::make_shared<TroveshotService>(Private{}, std::move(listener));
    ipc::acceptPeers(*service->listener_, service, &TroveshotService::serve);
    service->listener_->activate();
    return service;
}

TroveshotService::TroveshotService(Private, std::shared_ptr<ipc::Listener> listener)
    : listener_(std::move(listener)), queue_(listener_->queue()),
      work_(dispatch::Queue::createSerial("com.ovrin.troveshot.work")) {}

TroveshotService::~TroveshotService() { cancel(); }

void TroveshotService::cancel() {
    ipc::runOnQueue(*queue_, [this] {
        if (cancelled_) return;
        cancelled_ = true;
        ipc::stopListening(*listener_);
        ipc::endPeers(peers_);
    });
    // An archive being written finishes before the service is gone.
    work_->sync([] {});
}

void TroveshotService::serve(const std::shared_ptr<ipc::Connection> &peer) {
    ipc::admitPeer(peer, cancelled_, peers_, shared_from_this(), &TroveshotService::handle, &TroveshotService::peerGone);
}

void TroveshotService::peerGone(const ipc::Connection *peer) {
    std::erase_if(peers_, [&](const auto &p) { return p.get() == peer; });
}

void TroveshotService::handle(const std::shared_ptr<ipc::Connection> &peer, const Value &message) {
    Value reply = ipc::createReply(message);
    if (reply.isNull() || !message.isDictionary()) return;
    if (!peer->hasEntitlement(kClientEntitlement)) {
        if (peer->mayLogRefusal())
            logger().error("Refusing %@: missing entitlement '%s'", peer->peer(), kClientEntitlement);
        peer->send(failure(std::move(reply), "not entitled"));
        return;
    }
    const Value *run = message.get("run");
    const Value *compress = message.get("compress");
    if (!run || run->stringValue() != "troveshot") {
        peer->send(failure(std::move(reply), "unknown request"));
        return;
    }
    if (!compress || !compress->boolValue()) {
        peer->send(failure(std::move(reply), "only compressed reports are made"));
        return;
    }
    logger().notice("Troveshot requested by %@", peer->peer());
    std::weak_ptr<TroveshotService> weak = weak_from_this();
    work_->async([weak, peer, reply]() mutable {
        auto self = weak.lock();
        if (!self) return;
        Value answer = self->makeArchive();
        for (const auto &[key, value] : *answer.asDictionary()) reply.set(key, value);
        peer->send(reply);
    });
}

// On work_: stages copies of the log folders, zips them, keeps the newest few.
Value TroveshotService::makeArchive() {
    Value out = Value::dictionary();
    const std::string folder = paths::resolve(kTroveshotOutputFolder);
    std::error_code ec;
    fs::create_directories(folder, ec);
    char stamp[64];
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    // Reports made within one millisecond would share a name, the later
    // written over the earlier a client was already given.
    lastStamp_ = std::max<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count(), lastStamp_ + 1);
    std::snprintf(stamp, sizeof stamp, "troveshot_%lld_%d", static_cast<long long>(lastStamp_), getpid());
    const std::string staging = folder + "/." + stamp;
    // A run ended part way (the service killed or stopped) left its staged
    // copy of the logs and its partial archive; only this service writes
    // here, and one report at a time.
    for (const auto &e : fs::directory_iterator(folder, ec))
        if (e.path().filename().string().starts_with(".troveshot_")) fs::remove_all(e.path(), ec);
    fs::remove_all(staging, ec);
    fs::create_directories(staging + "/" + stamp, ec);
    if (ec) return failure(out, "cannot stage the report");
    for (const std::string &logs : troveshotLogFolders()) {
        const std::string from = paths::resolve(logs);
        if (!fs::is_directory(fs::symlink_status(from, ec))) continue;
        const std::string to = staging + "/" + stamp + "/" + fs::path(logs).filename().string();
        if (const std::string why = copyLogs(from, to, logs); !why.empty())
            logger().error("Some of %s not copied: %s", logs, why);
    }
    const std::string name = std::string(stamp) + ".zip";
    const std::string partial = folder + "/." + name;
    const int fd = open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    Error error;
    const bool written = fd >= 0 && archivecopier::writeZipArchive(fd, staging + "/" + stamp, {}, &error);
    if (fd >= 0 && close(fd) != 0 && written) error = Error::make("com.ovrin.troveshot", 1, "cannot close the report");
    fs::remove_all(staging, ec);
    if (!written || rename(partial.c_str(), (folder + "/" + name).c_str()) != 0) {
        unlink(partial.c_str());
        logger().error("Troveshot failed: %s", error.localizedDescription());
        return failure(out, "the report could not be written");
    }
    // The newest few stay, this one among them whatever the others' times
    // say (the clock may have been set back, or they share its tick); each
    // time is read once, so the order holds while the sort runs.
    std::vector<std::pair<fs::file_time_type, fs::path>> archives;
    for (const auto &e : fs::directory_iterator(folder, ec)) {
        const std::string entry = e.path().filename().string();
        if (e.path().extension() == ".zip" && entry.starts_with("troveshot_") && entry != name)
            archives.emplace_back(fs::last_write_time(e.path(), ec), e.path());
    }
    std::sort(archives.begin(), archives.end(), std::greater<>());
    for (size_t i = kKeptArchives > 0 ? kKeptArchives - 1 : 0; i < archives.size(); ++i)
        fs::remove(archives[i].second, ec);
    const std::string device = std::string(kTroveshotOutputFolder) + "/" + name;
    logger().notice("Troveshot written to %s", device);
    out.set("success", true);
    out.set("path", device);
    return out;
}

}  // namespace platform::diagnosis
