#include "platform/codesign/code_identity.h"

#include <map>
#include <mutex>
#include <tuple>

#include "platform/paths/file_stamp.h"
#include "platform/paths/path_watch.h"
#include "platform/paths/paths.h"
#include "platform/trust/policy.h"

namespace platform::codesign {

namespace {

struct Entry {
    paths::FileStamp file, anchors;
    std::shared_ptr<const CodeIdentity> identity;
};

constexpr size_t kMaxEntries = 512;

bool sameStamp(const paths::FileStamp &a, const paths::FileStamp &b) { return a == b; }

// The anchors folder's stamp as last looked at, under the root it was
// resolved in; looked at again only when the root moves or the watch says
// the folder, or the way to it, may have changed. The watch is set before
// the look that is kept, so a change after it is told at the next ask.
class AnchorsStamp {
  public:
    paths::FileStamp now() {
        std::lock_guard lock(mutex_);
        if (folder_.stale()) {
            stamp_ = paths::FileStamp::ofPath(folder_.resolve());
            folder_.keep();
        }
        return stamp_;
    }

  private:
    std::mutex mutex_;
    paths::ResolvedPathWatch folder_{trust::kCodeSigningAnchorsFolder, paths::PathWatch::Kind::Folder, false};
    paths::FileStamp stamp_;
};

}  // namespace

std::shared_ptr<const CodeIdentity> sharedCodeIdentityOfExecutable(const std::string &path,
                                                                   const struct stat &st) {
    // Never destroyed: IPC threads ask while the process exits.
    static auto *mutexPointer = new std::mutex;
    static auto *cache = new std::map<std::string, Entry, std::less<>>;
    static auto *anchorsStamp = new AnchorsStamp;
    std::mutex &mutex = *mutexPointer;
    const paths::FileStamp file = paths::FileStamp::of(st);
    const paths::FileStamp anchors = anchorsStamp->now();
    {
        std::lock_guard lock(mutex);
        auto it = cache->find(path);
        if (it != cache->end() && sameStamp(it->second.file, file) && sameStamp(it->second.anchors, anchors))
            return it->second.identity;
    }
    auto identity = std::make_shared<CodeIdentity>();
    Value::Dictionary info;
    identity->status = VordlValidateSignatureAndCopyInfo(path, {{kVordlOptionValidateSignatureOnly, true}}, &info);
    if (identity->status == kVordlSuccess) {
        identity->identifier = info[kVordlInfoSigningIdentifier].stringValue();
        if (auto *e = info[kVordlInfoEntitlements].asDictionary()) identity->entitlements = std::move(*e);
        if (auto *der = info[kVordlInfoSignerCertificate].asData()) identity->signer = trust::Certificate::fromDER(*der);
    }
    std::lock_guard lock(mutex);
    if (cache->size() >= kMaxEntries) cache->clear();
    (*cache)[path] = Entry{file, anchors, identity};
    return identity;
}

CodeIdentity codeIdentityOfExecutable(const std::string &path) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return {};
    return *sharedCodeIdentityOfExecutable(path, st);
}

}  // namespace platform::codesign
