#include "platform/codesign/code_identity.h"

#include <map>
#include <mutex>
#include <tuple>

#include "platform/paths/file_stamp.h"
#include "platform/paths/paths.h"
#include "platform/trust/policy.h"

namespace platform::codesign {

namespace {

struct Entry {
    paths::FileStamp file, anchors;
    CodeIdentity identity;
};

constexpr size_t kMaxEntries = 512;

bool sameStamp(const paths::FileStamp &a, const paths::FileStamp &b) { return a == b; }

}  // namespace

CodeIdentity codeIdentityOfExecutable(const std::string &path) {
    // Never destroyed: IPC threads ask while the process exits.
    static auto *mutexPointer = new std::mutex;
    static auto *cache = new std::map<std::string, Entry>;
    std::mutex &mutex = *mutexPointer;
    if (path.empty()) return {};
    const paths::FileStamp file = paths::FileStamp::ofPath(path);
    const paths::FileStamp anchors = paths::FileStamp::ofPath(paths::resolve(trust::kCodeSigningAnchorsFolder));
    if (!file.exists) return {};
    {
        std::lock_guard lock(mutex);
        auto it = cache->find(path);
        if (it != cache->end() && sameStamp(it->second.file, file) && sameStamp(it->second.anchors, anchors))
            return it->second.identity;
    }
    CodeIdentity identity;
    Value::Dictionary info;
    identity.status = VordlValidateSignatureAndCopyInfo(path, {{kVordlOptionValidateSignatureOnly, true}}, &info);
    if (identity.status == kVordlSuccess) {
        identity.identifier = info[kVordlInfoSigningIdentifier].stringValue();
        if (auto *e = info[kVordlInfoEntitlements].asDictionary()) identity.entitlements = *e;
        if (auto *der = info[kVordlInfoSignerCertificate].asData()) identity.signer = trust::Certificate::fromDER(*der);
    }
    std::lock_guard lock(mutex);
    if (cache->size() >= kMaxEntries) cache->clear();
    (*cache)[path] = Entry{file, anchors, identity};
    return identity;
}

}  // namespace platform::codesign
