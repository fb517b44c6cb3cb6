#include "software/install/bp_container_client.h"

#include <mutex>

#include "platform/base/format.h"
#include "platform/containers/containers.h"
#include "platform/dispatch/queue.h"

namespace software {

namespace keys = platform::containers;
using platform::Error;
using platform::Value;

std::string BPHSMContainer::description() const {
    return platform::format("<HSMContainer class=%llu identifier=%s uuid=%s url=%s temporary=%d>",
                            static_cast<unsigned long long>(contentClass), identifier,
                            uuid ? uuid->string() : std::string("(null)"), url.value_or("(null)"), temporary ? 1 : 0);
}

namespace {

Error managerError(uint64_t code) {
    return Error::make(kBPContainerManagerErrorDomain, static_cast<int64_t>(code),
                       platform::format("The container manager answered %llu", static_cast<unsigned long long>(code)));
}

// One request; the reply when its "ReplyError" is 1, else none with the code.
std::optional<Value> call(Value request, uint64_t *code) {
    uint64_t transport = keys::kErrorNone;
    auto reply = keys::sendRequest(request, &transport);
    if (!reply) {
        *code = transport;
        return std::nullopt;
    }
    const Value *answer = reply->get(keys::kReplyError);
    *code = answer ? answer->uintValue(keys::kErrorNoService) : keys::kErrorNoService;
    if (*code != keys::kErrorNone) return std::nullopt;
    return reply;
}

bool callOrFail(Value request, Error *error, std::optional<Value> *reply = nullptr) {
    uint64_t code = 0;
    auto r = call(std::move(request), &code);
    if (!r) {
        platform::setError(error, managerError(code));
        return false;
    }
    if (reply) *reply = std::move(r);
    return true;
}

// Bundle containers belong to the installer's user; the others to the caller's.
uint64_t userFor(uint64_t contentClass) {
    const bool bundle = contentClass == 1 || contentClass == 3 || contentClass == 5 || contentClass == 8;
    return bundle ? 33 : uint64_t{keys::kCallerUserId};
}

Value request(uint64_t command) {
    Value r = Value::dictionary();
    r.set(keys::kKeyCommand, Value(command));
    return r;
}

Value containerRequest(uint64_t command, const BPHSMContainer &c) {
    Value r = request(command);
    r.set(keys::kKeyContainerClass, Value(c.contentClass));
    r.set(keys::kKeyUserID, Value(userFor(c.contentClass)));
    r.set(keys::kKeyIdentifier, Value(c.identifier));
    if (c.uuid) r.set(keys::kKeyUUID, Value(*c.uuid));
    return r;
}

class HomesilodClient : public BPContainerClient {
  public:
    // Path, temporariness and info values, asked by UUID.
    bool refresh(BPHSMContainer &c, Error *error) {
        Value r = containerRequest(7, c);
        r.set(keys::kKeyInfoDictRequested, Value(true));
        std::optional<Value> reply;
        if (!callOrFail(std::move(r), error, &reply)) return false;
        if (const Value *p = reply->get(keys::kReplyPath); p && p->isString()) c.url = *p->asString();
        if (const Value *t = reply->get(keys::kReplyTransient)) c.temporary = t->boolValue();
        const Value *info = reply->get(keys::kReplyInfoDictionary);
        if (info && info->isDictionary()) c.info = *info->asDictionary();
        else c.info.reset();
        return true;
    }

    std::shared_ptr<BPHSMContainer> createOrLookup(uint64_t cls, const std::string &id, bool create, bool transient,
                                                   bool *existed, Error *error) {
        uint64_t code = 0;
        auto found = keys::createOrLookupContainer(cls, id, create, transient, userFor(cls), &code);
        if (!found) {
            platform::setError(error, managerError(code));
            return nullptr;
        }
        auto c = std::make_shared<BPHSMContainer>();
        c->contentClass = cls;
        c->identifier = found->identifier.empty() ? id : found->identifier;
        c->uuid = found->uuid;
        c->url = found->path;
        c->temporary = transient;
        if (existed) *existed = found->existed;
        if (!refresh(*c, error)) return nullptr;
        return c;
    }

    std::shared_ptr<BPHSMContainer> lookup(uint64_t cls, const std::string &id, Error *error) override {
        return createOrLookup(cls, id, false, false, nullptr, error);
    }

    std::shared_ptr<BPHSMContainer> temporaryContainer(uint64_t cls, const std::string &id, bool *existed,
                                                       Error *error) override {
        return createOrLookup(cls, id, true, true, existed, error);
    }

    std::optional<std::vector<std::shared_ptr<BPHSMContainer>>> containersOfClass(uint64_t cls, Error *error) override {
        Value r = request(1);
        r.set(keys::kKeyContainerClass, Value(cls));
        r.set(keys::kKeyUserID, Value(userFor(cls)));
        std::optional<Value> reply;
        if (!callOrFail(std::move(r), error, &reply)) return std::nullopt;
        const Value *ids = reply->get(keys::kReplyIdsArray);
        const Value *uuids = reply->get(keys::kReplyUUIDsArray);
        std::vector<std::shared_ptr<BPHSMContainer>> out;
        if (!ids || !ids->isArray() || !uuids || !uuids->isArray()) return out;
        for (size_t i = 0; i < ids->asArray()->size() && i < uuids->asArray()->size(); ++i) {
            auto c = std::make_shared<BPHSMContainer>();
            c->contentClass = cls;
            c->identifier = (*ids->asArray())[i].stringValue();
            c->uuid = (*uuids->asArray())[i].asUuid();
            if (refresh(*c, nullptr)) out.push_back(std::move(c));
        }
        return out;
    }

    bool replace(const BPHSMContainer *old, BPHSMContainer &replacement, BPHSMCompletion completion,
                 Error *error) override {
        Value r = request(2);
        if (old && old->uuid) {
            r.set(keys::kKeyOldContainerUUID, Value(*old->uuid));
            r.set(keys::kKeyOldContainerClass, Value(old->contentClass));
            r.set(keys::kKeyOldContainerUserID, Value(userFor(old->contentClass)));
            r.set(keys::kKeyOldIdentifier, Value(old->identifier));
        }
        if (replacement.uuid) r.set(keys::kKeyNewContainerUUID, Value(*replacement.uuid));
        r.set(keys::kKeyNewContainerClass, Value(replacement.contentClass));
        r.set(keys::kKeyNewContainerUserID, Value(userFor(replacement.contentClass)));
        r.set(keys::kKeyNewIdentifier, Value(replacement.identifier));
        if (!callOrFail(std::move(r), error)) return false;
        // The replaced container went to the manager's removal queue; the
        // made-live one may have moved.
        if (auto live = lookup(replacement.contentClass, replacement.identifier, nullptr)) replacement = *live;
        if (completion) platform::dispatch::Queue::global()->async([completion] { completion(std::nullopt); });
        return true;
    }

    std::optional<Value> infoValue(const BPHSMContainer &c, const std::string &key, Error *error) override {
        Value r = containerRequest(6, c);
        r.set(keys::kKeyKey, Value(key));
        std::optional<Value> reply;
        if (!callOrFail(std::move(r), error, &reply)) return std::nullopt;
        const Value *v = reply->get(keys::kReplyInfoValue);
        if (!v || v->isNull()) return std::nullopt;
        return *v;
    }

    bool setInfoValue(BPHSMContainer &c, const std::string &key, const Value *value, Error *error) override {
        Value r = containerRequest(5, c);
        r.set(keys::kKeyKey, Value(key));
        if (value) r.set(keys::kKeyValue, *value);
        if (!callOrFail(std::move(r), error)) return false;
        if (!c.info) c.info = Value::Dictionary{};
        if (value) (*c.info)[key] = *value;
        else c.info->erase(key);
        return true;
    }

    bool recreateDefaultStructure(const BPHSMContainer &c, Error *error) override {
        return callOrFail(containerRequest(8, c), error);
    }

    void destroy(const BPHSMContainer &c, BPHSMCompletion completion) override {
        Value r = containerRequest(10, c);
        r.set(keys::kKeyTransient, Value(c.temporary));
        platform::dispatch::Queue::global()->async([r, completion] {
            Error error;
            const bool ok = callOrFail(r, &error);
            if (completion) completion(ok ? std::nullopt : std::optional<Error>(error));
        });
    }

    bool wipe(const BPHSMContainer &c, Error *error) override { return callOrFail(containerRequest(12, c), error); }

    void setDataProtection(const BPHSMContainer &c, int32_t protectionClass, bool isThirdParty, bool retryIfLocked,
                           std::function<void(uint64_t)> completion) override {
        Value r = request(21);
        r.set(keys::kKeyContainerClass, Value(c.contentClass));
        r.set(keys::kKeyUserID, Value(uint64_t{keys::kCallerUserId}));
        r.set(keys::kKeyIdentifier, Value(c.identifier));
        r.set(keys::kKeyDataProtectionClass, Value(int64_t{protectionClass}));
        r.set(keys::kKeyIsThirdParty, Value(isThirdParty));
        r.set(keys::kKeyRetryIfLocked, Value(retryIfLocked));
        // The manager answers once the protection is set (after the next
        // unlock for a kept request), so the request waits on its own.
        platform::dispatch::Queue::global()->async([r, completion] {
            uint64_t code = 0;
            call(r, &code);
            if (completion) completion(code);
        });
    }

    uint64_t diskUsage(const BPHSMContainer &c, Error *error) override {
        std::optional<Value> reply;
        if (!callOrFail(containerRequest(23, c), error, &reply)) return 0;
        const Value *v = reply->get(keys::kReplyDiskUsage);
        return v ? v->uintValue() : 0;
    }

    std::optional<Value> groupContainerIdentifiers(const std::string &id, uint64_t *error) override {
        Value r = request(14);
        r.set(keys::kKeyUserID, Value(uint64_t{keys::kCallerUserId}));
        r.set(keys::kKeyIdentifier, Value(id));
        *error = 1;
        auto reply = call(std::move(r), error);
        if (!reply) return std::nullopt;
        const Value *v = reply->get(keys::kReplyGroupIdentifiersArray);
        return v ? std::optional<Value>(*v) : std::optional<Value>(Value(Value::Array{}));
    }

    uint64_t setCodeSigningInfo(const std::string &id, const Value::Dictionary &info,
                                const Value::Dictionary &options) override {
        Value r = request(keys::kCommandProcessCodeSigningInfo);
        r.set(keys::kKeyIdentifier, Value(id));
        r.set(keys::kKeyCodeSigningInfo, Value(info));
        r.set(keys::kKeyOptionsDictionary, Value(options));
        uint64_t code = 0;
        call(std::move(r), &code);
        return code;
    }

    std::optional<Value> copyCodeSigningInfo(const std::string &id, uint64_t *error) override {
        Value r = request(keys::kCommandGetCodeSigningInfo);
        r.set(keys::kKeyIdentifier, Value(id));
        auto reply = call(std::move(r), error);
        if (!reply) return std::nullopt;
        const Value *v = reply->get(keys::kReplyInfoDictionary);
        if (!v) {
            *error = kBPContainerManagerNotFound;
            return std::nullopt;
        }
        return *v;
    }
};

std::mutex &sharedMutex() {
    static auto *m = new std::mutex;
    return *m;
}
std::shared_ptr<BPContainerClient> &sharedSlot() {
    static auto *s = new std::shared_ptr<BPContainerClient>;
    return *s;
}

}  // namespace

std::shared_ptr<BPContainerClient> BPContainerClient::shared() {
    std::lock_guard lock(sharedMutex());
    if (!sharedSlot()) sharedSlot() = std::make_shared<HomesilodClient>();
    return sharedSlot();
}

void BPContainerClient::setShared(std::shared_ptr<BPContainerClient> client) {
    std::lock_guard lock(sharedMutex());
    sharedSlot() = std::move(client);
}

}  // namespace software
