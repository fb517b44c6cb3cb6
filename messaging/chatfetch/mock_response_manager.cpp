/*
 * Keeps canned responses as files, with storing, finding and removing all going through the same
 * mapping from URL to file name. Reading a mock does not use it up, so the caller removes it once
 * it has accepted it. The manager holds no mocks in memory. Whether mocks apply at all is a
 * separate, cached setting that the callers have to ask for, as the manager's own methods do not
 * check it.
 */
#include "messaging/chatfetch/mock_response_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/log/log.h"
#include "platform/paths/path_watch.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"

namespace messaging {

using platform::Value;

namespace {

// A mock file is small; one larger than this is no mock of ours.
constexpr off_t kMaxMockFileSize = 16 * 1024 * 1024;

// Refuses a symbolic link as the last path component and checks the open descriptor rather than
// the path, so the file that was checked is the one that is read. An empty regular file gives an
// empty buffer, not nothing.
std::optional<platform::Bytes> readBounded(const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<platform::Bytes> bytes;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxMockFileSize) {
        bytes.emplace(static_cast<size_t>(st.st_size));
        size_t done = 0;
        // A read may return fewer bytes than asked for: with a size of 100 and reads of 60 and 40,
        // done goes to 60 and then 100. An error or an early end of file leaves done short, and
        // the partial buffer is discarded.
        while (done < bytes->size()) {
            const ssize_t n = ::read(fd, bytes->data() + done, bytes->size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        if (done != bytes->size()) bytes.reset();
    }
    ::close(fd);
    return bytes;
}

}  // namespace

bool IMMockResponsesEnabled() {
    // Asked at every answer: the file is read again only when the watch on
    // its path tells of a change or the data root moved.
    struct Kept {
        std::mutex m;
        platform::paths::ResolvedPathWatch file{std::string("/var/mobile/Library/Preferences/") +
                                                    kIMMockResponseSettingDomain + ".plist",
                                                platform::paths::PathWatch::Kind::File, true};
        bool on = false;
    };
    static auto *kept = new Kept();  // answers may come while the process exits
    std::lock_guard lock(kept->m);
    if (!kept->file.stale()) return kept->on;
    // Watched from before the read: a change made while it reads is seen
    // at the next answer.
    const std::string &path = kept->file.resolve();
    // Outside the test harness the file is not there: a read that fails
    // builds a described error, a look is one call.
    bool on = false;
    if (::access(path.c_str(), F_OK) == 0) {
        auto settings = platform::plist::readFile(path);
        const Value *value = settings ? settings->get(kIMMockResponseSettingKey) : nullptr;
        // A missing file, one that cannot be read and a missing key all come out as off.
        on = value && value->boolValue();
    }
    kept->on = on;
    kept->file.keep();
    return on;
}

IMMockResponseManager &IMMockResponseManager::sharedInstance() {
    static auto *manager = new IMMockResponseManager;
    return *manager;
}

// For example, a/b?c=1 becomes a_b_c=1. With the slashes gone the result is a single path
// component.
std::string IMMockResponseManager::fileSystemNameFromURL(const std::string &url) {
    std::string name = url;
    for (char c : {'/', ':', '&', '?'})
        for (auto &ch : name)
            if (ch == c) ch = '_';
    return name;
}

std::string IMMockResponseManager::fileSystemPathFromURL(const std::string &url) {
    return platform::paths::resolve(kIMMockResponseStoreFolder) + "/" + fileSystemNameFromURL(url);
}

void IMMockResponseManager::scheduleMock(const platform::remoteurl::IMMockURLResponse &mock) {
    const std::string url = mock.response().url().absoluteString();
    const std::string name = fileSystemNameFromURL(url);
    // An empty URL would make the path the store folder itself, and the two dot names stand for
    // directories, so none of them can name a mock file.
    if (url.empty() || name == "." || name == "..") return;
    auto archived = mock.archived();
    if (!archived) return;
    platform::paths::writeFileWhole(fileSystemPathFromURL(url),
                                    std::string_view(reinterpret_cast<const char *>(archived->data()), archived->size()),
                                    0600);
}

std::shared_ptr<platform::remoteurl::IMMockURLResponse> IMMockResponseManager::getMockForURL(const std::string &url) const {
    if (url.empty()) return nullptr;
    auto bytes = readBounded(fileSystemPathFromURL(url));
    if (!bytes) return nullptr;
    return platform::remoteurl::IMMockURLResponse::unarchive(*bytes);
}

void IMMockResponseManager::removeMock(const std::string &url) {
    const std::string path = fileSystemPathFromURL(url);
    // A file that is already gone is logged as a failure too, since unlink reports it as an error.
    if (::unlink(path.c_str()) != 0) {
        static const platform::log::Handle log("com.ovrin.Messaging", "chatfetchagent");
        log.error("%s - failed removing file for fsPath: %@ - errno: %d", "-[IMMockResponseManager removeMock:]", path,
                  errno);
    }
}

bool IMMockResponseManager::keyPathMatches(const platform::remoteurl::IMMockURLResponse &mock) {
    if (mock.requestBodyKeyPath().empty()) return true;
    auto body = platform::plist::parse(mock.data());
    if (!body) return false;
    const Value *at = &*body;
    const std::string &path = mock.requestBodyKeyPath();
    size_t start = 0;
    // Follows one dot-separated key per pass. For a.b the first pass finds the dot at 1, looks up
    // a and sets start to 2; the second finds no dot, looks up b and leaves the loop. A key that
    // is not found makes the pointer null and ends the walk early.
    while (at) {
        const size_t dot = path.find('.', start);
        at = at->get(std::string_view(path).substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return at && !at->isNull();
}

}  // namespace messaging
