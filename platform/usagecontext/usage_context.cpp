/*
 * Keeps a list of bundle identifiers per client number in one property list file. Setting a list
 * takes an exclusive file lock, reads the whole store, replaces that client's entry and writes the
 * file back; reading takes no lock, since the write swaps the file by rename and a reader finds
 * the old store or the new one whole. In memory there are only the shared handles and a count of
 * set calls.
 */
#include "platform/usagecontext/usage_context.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>

#include "platform/paths/paths.h"
#include "platform/value/plist.h"

namespace platform::usagecontext {
namespace {

std::atomic<uint64_t> setCalls{0};

std::string storePath() { return paths::runtimeDir() + "/usagecontext/clients.plist"; }

// A missing, unreadable or non-dictionary store reads as an empty dictionary.
Value readStore() {
    auto v = plist::readFile(storePath());
    return v && v->isDictionary() ? *v : Value::dictionary();
}

}  // namespace

std::shared_ptr<USCClientHandle> USCClientHandle::sharedHandleForClient(int64_t client) {
    static std::mutex mutex;
    static auto *handles = new std::map<int64_t, std::shared_ptr<USCClientHandle>>();
    std::lock_guard lock(mutex);
    // operator[] puts in an empty pointer for a new client, which the next line fills; later calls
    // with that number share the handle.
    auto &h = (*handles)[client];
    if (!h) h = std::make_shared<USCClientHandle>(client);
    return h;
}

bool USCClientHandle::setNonAppBundleIdentifiers(const std::vector<std::string> &bundleIDs, Error *error) {
    ++setCalls;
    const std::string path = storePath();
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    // Writers of every process take turns.
    const int lock = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
        if (lock >= 0) ::close(lock);
        if (error) *error = Error::make("com.ovrin.platform.usagecontext", 1, "the usage-context store cannot be locked");
        return false;
    }
    // Read under the lock, so that an entry another process has just written for its client is
    // carried over.
    Value store = readStore();
    Value list = Value::array();
    for (const auto &id : bundleIDs) list.push(Value(id));
    store.set(std::to_string(client_), list);
    const bool ok = plist::writeFileAtomically(path, store, plist::Format::Xml, error, 0600);
    ::close(lock);
    return ok;
}

std::vector<std::string> USCClientHandle::nonAppBundleIdentifiers() const { return nonAppBundleIdentifiersOfClient(client_); }

std::vector<std::string> nonAppBundleIdentifiersOfClient(int64_t client) {
    std::vector<std::string> out;
    const Value store = readStore();
    if (const Value *list = store.get(std::to_string(client)); list && list->asArray())
        for (const Value &v : *list->asArray())
            if (v.asString()) out.push_back(*v.asString());
    return out;
}

uint64_t setCallsInProcess() { return setCalls.load(); }

}  // namespace platform::usagecontext
