#pragma once
// A container manager in memory, written from what the installer asks of
// it: containers are folders under the test's data root, a replace moves
// the temporary folder to its live place, and completions wait until the
// test runs them (with the removal error it chose).

#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

#include "software/install/bp_container_client.h"

namespace software::testing {

class StubContainerClient : public BPContainerClient {
  public:
    explicit StubContainerClient(std::string root) : root_(std::move(root)) {}

    std::optional<platform::Error> removalError;
    uint64_t setCodeSigningResult = 1;
    bool temporaryAlwaysExists = false;  // a destroyed temporary container comes back
    std::map<std::string, platform::Value::Dictionary> codeSigningStore;
    std::map<std::string, platform::Value::Array> groups;
    int lookups = 0, codeSigningReads = 0, codeSigningWrites = 0, replaces = 0;
    std::optional<platform::Error> lookupError;  // every lookup fails with it

    // A live container made directly (as an earlier install left it).
    std::shared_ptr<BPHSMContainer> addLive(uint64_t cls, const std::string &id) {
        auto c = make(cls, id, false);
        live_[{cls, id}] = c;
        return c;
    }
    void runCompletions() {
        std::vector<BPHSMCompletion> pending;
        {
            std::lock_guard l(mutex_);
            pending.swap(pending_);
        }
        for (auto &c : pending) c(removalError);
    }

    std::shared_ptr<BPHSMContainer> lookup(uint64_t cls, const std::string &id, platform::Error *error) override {
        ++lookups;
        if (lookupError) {
            platform::setError(error, *lookupError);
            return nullptr;
        }
        auto it = live_.find({cls, id});
        if (it == live_.end()) {
            platform::setError(error, notFound());
            return nullptr;
        }
        return std::make_shared<BPHSMContainer>(*it->second);
    }
    std::shared_ptr<BPHSMContainer> temporaryContainer(uint64_t cls, const std::string &id, bool *existed,
                                                       platform::Error *) override {
        auto &slot = temporary_[{cls, id}];
        *existed = slot != nullptr || temporaryAlwaysExists;
        if (!slot) slot = make(cls, id, true);
        return std::make_shared<BPHSMContainer>(*slot);
    }
    std::optional<std::vector<std::shared_ptr<BPHSMContainer>>> containersOfClass(uint64_t cls, platform::Error *) override {
        std::vector<std::shared_ptr<BPHSMContainer>> out;
        for (const auto &[key, c] : live_)
            if (key.first == cls) out.push_back(std::make_shared<BPHSMContainer>(*c));
        return out;
    }
    bool replace(const BPHSMContainer *old, BPHSMContainer &replacement, BPHSMCompletion completion,
                 platform::Error *) override {
        ++replaces;
        const auto key = std::make_pair(replacement.contentClass, replacement.identifier);
        temporary_.erase(key);
        if (old) {
            std::error_code ec;
            std::filesystem::remove_all(*old->url, ec);
        }
        const std::string livePath = *replacement.url + "-live";
        std::filesystem::rename(*replacement.url, livePath);
        replacement.url = livePath;
        replacement.temporary = false;
        live_[key] = std::make_shared<BPHSMContainer>(replacement);
        std::lock_guard l(mutex_);
        pending_.push_back(std::move(completion));
        return true;
    }
    std::optional<platform::Value> infoValue(const BPHSMContainer &c, const std::string &key, platform::Error *error) override {
        auto *stored = find(c);
        if (!stored || !stored->info || !stored->info->count(key)) {
            platform::setError(error, notFound());
            return std::nullopt;
        }
        return stored->info->at(key);
    }
    bool setInfoValue(BPHSMContainer &c, const std::string &key, const platform::Value *value, platform::Error *) override {
        for (BPHSMContainer *target : {find(c), &c}) {
            if (!target) continue;
            if (!target->info) target->info = platform::Value::Dictionary{};
            if (value) (*target->info)[key] = *value;
            else target->info->erase(key);
        }
        ++infoWrites;
        return true;
    }
    bool failStructureRecreation = false;
    bool recreateDefaultStructure(const BPHSMContainer &, platform::Error *error) override {
        ++structureRecreations;
        if (failStructureRecreation) {
            platform::setError(error, platform::Error(kBPContainerManagerErrorDomain, 5));
            return false;
        }
        return true;
    }
    void destroy(const BPHSMContainer &c, BPHSMCompletion completion) override {
        destroyed.emplace_back(c.contentClass, c.identifier);
        temporary_.erase({c.contentClass, c.identifier});
        if (completion) completion(std::nullopt);
    }
    bool wipe(const BPHSMContainer &, platform::Error *) override { return true; }
    struct ProtectionRequest {
        uint64_t contentClass;
        std::string identifier;
        int32_t protectionClass;
        bool isThirdParty, retryIfLocked;
    };
    std::vector<ProtectionRequest> protectionRequests;
    uint64_t protectionResult = 1;
    std::vector<std::pair<uint64_t, std::string>> destroyed;
    void setDataProtection(const BPHSMContainer &c, int32_t protectionClass, bool isThirdParty, bool retryIfLocked,
                           std::function<void(uint64_t)> completion) override {
        protectionRequests.push_back({c.contentClass, c.identifier, protectionClass, isThirdParty, retryIfLocked});
        if (completion) completion(protectionResult);
    }
    uint64_t diskUsage(const BPHSMContainer &, platform::Error *) override { return 4096; }
    std::optional<platform::Value> groupContainerIdentifiers(const std::string &id, uint64_t *error) override {
        ++groupQueries[id];
        *error = 1;
        auto it = groups.find(id);
        return platform::Value(it == groups.end() ? platform::Value::Array{} : it->second);
    }
    uint64_t setCodeSigningInfo(const std::string &id, const platform::Value::Dictionary &info,
                                const platform::Value::Dictionary &options) override {
        ++codeSigningWrites;
        lastOptions = options;
        if (setCodeSigningResult == 1) codeSigningStore[id] = info;
        return setCodeSigningResult;
    }
    std::optional<platform::Value> copyCodeSigningInfo(const std::string &id, uint64_t *error) override {
        ++codeSigningReads;
        auto it = codeSigningStore.find(id);
        if (it == codeSigningStore.end()) {
            *error = 21;
            return std::nullopt;
        }
        return platform::Value(it->second);
    }

    int infoWrites = 0, structureRecreations = 0;
    std::map<std::string, int> groupQueries;
    platform::Value::Dictionary lastOptions;

  private:
    static platform::Error notFound() {
        return platform::Error::make(kBPContainerManagerErrorDomain, kBPContainerManagerNotFound, "not found");
    }
    std::shared_ptr<BPHSMContainer> make(uint64_t cls, const std::string &id, bool temporary) {
        auto c = std::make_shared<BPHSMContainer>();
        c->contentClass = cls;
        c->identifier = id;
        c->uuid = platform::Value::Uuid::random();
        c->url = root_ + "/containers/" + std::to_string(cls) + "/" + c->uuid->string();
        c->temporary = temporary;
        std::filesystem::create_directories(*c->url);
        return c;
    }
    BPHSMContainer *find(const BPHSMContainer &c) {
        for (auto *m : {&live_, &temporary_})
            for (auto &[key, stored] : *m)
                if (stored->uuid == c.uuid) return stored.get();
        return nullptr;
    }

    std::string root_;
    std::map<std::pair<uint64_t, std::string>, std::shared_ptr<BPHSMContainer>> live_, temporary_;
    std::mutex mutex_;
    std::vector<BPHSMCompletion> pending_;
};

}  // namespace software::testing
