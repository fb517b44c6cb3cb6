/*
 * Turns app registry records into the messages that are synced, and keeps a log of what changed. A
 * registry event first refreshes the stored UUID and sequence number, then builds wrappers from
 * the apps' bundles or deletion marks, records them in the change log under that anchor, and last
 * tells the observers whether to take a change or start over. A full listing takes the same path
 * through the wrappers but returns its result instead of logging it. Values read from bundles are
 * cached per folder. The anchor and the observer list each have their own lock, and observers are
 * called with neither held.
 */
#include "companion/agents/appregistry/tar_application_store.h"

#include <algorithm>
#include <unordered_map>

#include "companion/agents/appregistry/tar_logging.h"
#include "platform/appregistry/bundle_folder.h"
#include "platform/bundle/bundle.h"
#include "platform/companionsync/sy_types.h"
#include "platform/value/plist.h"

namespace companion {

namespace reg = platform::appregistry;
using platform::Value;

// Never destroyed: an update may still be read on a worker while the agent exits.
const std::set<std::string> &TARSyncedInfoPlistKeys = *new std::set<std::string>{
    "CFBundleIdentifier", "CFBundleName",     "CFBundleVersion",
    "CFBundleDisplayName", "CFBundleURLTypes", "CFBundleShortVersionString"};
const std::set<std::string> &TARSyncedLocalizedInfoPlistKeys =
    *new std::set<std::string>{"CFBundleName", "CFBundleDisplayName", "CFBundleShortVersionString"};
const std::set<std::string> &TARSyncedMelistoPlistKeys = *new std::set<std::string>{TARVendorNameKey, TARItemNameKey};

namespace {

// Log text for a list of changes: two items give "(a, b)", none gives "()".
std::string joined(const TARChanges &changes) {
    std::string out = "(";
    for (size_t i = 0; i < changes.size(); ++i) out += (i ? ", " : "") + changes[i]->objectIdentifier();
    return out + ")";
}

std::string uuidText(const std::optional<Value::Uuid> &uuid) { return uuid ? uuid->string() : "(none)"; }

}  // namespace

namespace {
// Declared ahead because the public function below calls it before its definition; both unnamed
// namespace blocks are the same namespace within this source.
std::shared_ptr<TARPBApplicationWrapper> wrapperIn(const reg::ApplicationRecord &record,
                                                   const std::vector<std::string> &applicationFolders);
}  // namespace

// Resolves the application folders anew for its single record. A batch goes through
// wrappersForApplicationProxies, which resolves them once for all its records.
std::shared_ptr<TARPBApplicationWrapper> TARPBApplicationWrapperForAppRecord(const reg::ApplicationRecord &record) {
    return wrapperIn(record, reg::resolvedApplicationFolders());
}

namespace {

// What a record takes from its app's bundle: the synced Info.plist values,
// serialised, and the localizations that have synced values.
struct BundleValues {
    platform::Bytes sparsePlistData;
    std::vector<std::shared_ptr<const TARPBLocalizationInfo>> localizations;
};

// Gives nothing when the values cannot be serialised or the bundle has no CFBundleIdentifier.
// Other missing keys are simply left out of the dictionary.
std::optional<BundleValues> bundleValuesOf(const platform::bundle::Bundle &bundle) {
    Value sparse = Value::dictionary();
    for (const auto &key : TARSyncedInfoPlistKeys)
        if (const Value *v = bundle.objectForInfoDictionaryKey(key)) sparse.set(key, *v);
    platform::Error error;
    auto data = platform::plist::serialize(sparse, platform::plist::Format::Binary, &error);
    if (!data) {
        tar_workspace_log().error("Error creating plist with application proxy dictionary: %@ %@", error,
                                  sparse.description());
        return std::nullopt;
    }
    if (!sparse.get("CFBundleIdentifier")) {
        tar_workspace_log().error("Could not validate Info.plist %@", sparse.description());
        return std::nullopt;
    }
    BundleValues values;
    values.sparsePlistData = std::move(*data);
    for (const auto &localization : bundle.localizations()) {
        auto info = std::make_shared<TARPBLocalizationInfo>();
        for (const auto &[key, value] : bundle.infoPlistStringsForLocalization(localization)) {
            if (!TARSyncedLocalizedInfoPlistKeys.count(key) || !value.isString()) continue;
            // Keys and values go into two parallel lists, so they must be added in pairs: the
            // value at index i belongs to the key at index i.
            info->addKey(key);
            info->addLocalizedValue(*value.asString());
        }
        // A localization without a synced string is not sent at all.
        if (info->keysCount() == 0) continue;
        info->setLocalization(localization);
        values.localizations.push_back(std::move(info));
    }
    return values;
}

// The values last taken from each bundle folder, with the bundle object
// they came from: a current open gives the same object again only while
// nothing it read has changed, so the values stand as long as it does.
class BundleValuesCache {
  public:
    static BundleValuesCache &shared() {
        static auto *cache = new BundleValuesCache();
        return *cache;
    }
    // Returns a copy of the values, from the cache if the folder's entry came from this very
    // bundle object. The lock is not held while the bundle is read, so a slow read does not block
    // other folders; two threads may then read the same bundle, and the later one's entry stays.
    std::optional<BundleValues> valuesOf(const std::string &folder,
                                         const std::shared_ptr<platform::bundle::Bundle> &bundle) {
        {
            std::lock_guard lock(mutex_);
            auto it = entries_.find(folder);
            if (it != entries_.end() && it->second.bundle == bundle) return it->second.values;
        }
        auto values = bundleValuesOf(*bundle);
        std::lock_guard lock(mutex_);
        if (!values) {
            // A failed read also drops the older entry for the folder, which came from a different
            // bundle object.
            entries_.erase(folder);
            return std::nullopt;
        }
        // When full, the cache is emptied rather than trimmed. Replacing the entry of a folder
        // already present does not count as growth: at 4096 entries only a new folder clears it.
        if (entries_.size() >= kMaxEntries && !entries_.count(folder)) entries_.clear();
        entries_[folder] = Entry{bundle, *values};
        return values;
    }

  private:
    static constexpr size_t kMaxEntries = 4096;
    struct Entry {
        // Holding the bundle keeps its address from being reused by a later object, which the
        // pointer comparison in valuesOf would otherwise take for the same one.
        std::shared_ptr<platform::bundle::Bundle> bundle;
        BundleValues values;
    };
    std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
};

// Returns null when the folder does not resolve, the bundle does not open or its values are
// unusable; the batch caller logs that and goes on with the next app.
std::shared_ptr<TARPBApplicationWrapper> wrapperIn(const reg::ApplicationRecord &record,
                                                   const std::vector<std::string> &applicationFolders) {
    // The bundle as it is now: an app that was updated in place is read again.
    auto folder = reg::resolveBundleFolderIn(record.bundleFolder, applicationFolders);
    if (!folder) return nullptr;
    auto bundle = platform::bundle::Bundle::bundleWithCanonicalPathCurrent(*folder);
    if (!bundle) return nullptr;
    auto values = BundleValuesCache::shared().valuesOf(*folder, bundle);
    if (!values) return nullptr;
    auto wrapper = std::make_shared<TARPBApplicationWrapper>();
    wrapper->setSyncId(record.bundleID);
    // values is this call's own copy, so its bytes can be moved out without emptying the cached
    // ones.
    wrapper->setSparsePlistData(std::move(values->sparsePlistData));
    // The localization objects themselves are shared with the cache, so the wrapper gets copies
    // and changes to it cannot reach the cached values.
    for (const auto &localization : values->localizations) wrapper->addInfoPlistLocalizations(localization->copy());
    // Names that are empty are omitted together with their key. With only an item name, that name
    // is at index 0, so a reader has to go by key and not by position.
    if (!record.vendorName.empty()) {
        wrapper->addMelistoPlistKeys(TARVendorNameKey);
        wrapper->addMelistoPlistValues(record.vendorName);
    }
    if (!record.itemName.empty()) {
        wrapper->addMelistoPlistKeys(TARItemNameKey);
        wrapper->addMelistoPlistValues(record.itemName);
    }
    wrapper->setSequenceNumber(static_cast<uint32_t>(record.sequenceNumber));
    wrapper->setVantrelBundleType(record.bundleType);
    auto state = std::make_shared<TARPBApplicationStateWrapper>();
    state->setIsRestricted(record.isRestricted);
    state->setIsRemovedSystemApp(record.isRemovedSystemApp);
    wrapper->setAppState(std::move(state));
    wrapper->setAppTags(record.tags);
    return wrapper;
}
}  // namespace

// Created on first use and kept until the process ends. It is not yet observing the registry; that
// takes a call to startObserving.
std::shared_ptr<TARApplicationStore> TARApplicationStore::defaultWorkspaceObserver() {
    static const std::shared_ptr<TARApplicationStore> *store = new std::shared_ptr<TARApplicationStore>(init());
    return *store;
}

std::shared_ptr<TARApplicationStore> TARApplicationStore::init() {
    auto store = std::make_shared<TARApplicationStore>(Private{});
    // The refresh comes first so that the change log starts at the registry's present anchor. If
    // the registry's state is unavailable, the log starts with a default UUID and sequence 0.
    store->refreshWorkspaceMetadata();
    auto [uuid, sequence] = store->lsAnchor();
    store->changeLog_ = std::make_shared<TARWorkspaceChangeLog>(
        TARWorkspaceChangeLogAnchor(uuid.value_or(Value::Uuid{}), sequence, 0));
    tar_workspace_log().info("Initializing TARApplicationStore - Vantrel sequence number: %llu UUID: %s",
                             static_cast<unsigned long long>(sequence), uuidText(uuid));
    return store;
}

TARApplicationStore::TARApplicationStore(Private) {}

TARApplicationStore::~TARApplicationStore() { stopObserving(); }

bool TARApplicationStore::startObserving() {
    // The callbacks hold the store weakly, so the observer does not keep it alive and events that
    // arrive after it is gone are dropped. This needs a store owned by a shared_ptr, as init()
    // makes it.
    std::weak_ptr<TARApplicationStore> weak = weak_from_this();
    auto observer = reg::WorkspaceObserver::create(
        [weak](reg::WorkspaceObserver::Event event, const std::vector<reg::ApplicationRecord> &records) {
            auto self = weak.lock();
            if (!self) return;
            switch (event) {
                case reg::WorkspaceObserver::Event::DidInstall: return self->applicationsDidInstall(records);
                case reg::WorkspaceObserver::Event::DidUninstall: return self->applicationsDidUninstall(records);
                case reg::WorkspaceObserver::Event::StateDidChange: return self->applicationStateDidChange(records);
            }
        });
    if (!observer) {
        tar_workspace_log().error("Cannot observe the app registry");
        return false;
    }
    observer->setWatchedAgainHandler([weak] {
        if (auto self = weak.lock()) self->registryDidWatchAgain();
    });
    std::lock_guard lock(observersLock_);
    workspaceObserver_ = std::move(observer);
    return true;
}

void TARApplicationStore::stopObserving() {
    std::shared_ptr<reg::WorkspaceObserver> observer;
    {
        std::lock_guard lock(observersLock_);
        // Taken out under the lock but invalidated outside it, since a callback still running may
        // need the same lock in tellObservers. The member is null afterwards, so a second call
        // does nothing.
        observer = std::move(workspaceObserver_);
    }
    if (observer) observer->invalidate();
}

// Observers are held weakly, so the caller must keep its observer alive. Adding the same one twice
// has no further effect, and entries of destroyed observers are cleared on the way.
void TARApplicationStore::addObserver(const std::shared_ptr<TARApplicationStoreObserver> &observer) {
    std::lock_guard lock(observersLock_);
    std::erase_if(observers_, [](const auto &w) { return w.expired(); });
    for (const auto &w : observers_)
        if (w.lock() == observer) return;
    observers_.push_back(observer);
}

void TARApplicationStore::removeObserver(const std::shared_ptr<TARApplicationStoreObserver> &observer) {
    std::lock_guard lock(observersLock_);
    std::erase_if(observers_, [&](const auto &w) {
        auto o = w.lock();
        return !o || o == observer;
    });
}

// Both parts are read under one lock, so the sequence number belongs to the UUID returned with it.
std::pair<std::optional<Value::Uuid>, uint64_t> TARApplicationStore::lsAnchor() const {
    std::lock_guard lock(lsLock_);
    return {lsUUID_, lsSequenceNumber_};
}

// The registry is asked before the lock is taken, and both fields are then replaced together.
// Without an answer the UUID is cleared and the sequence number becomes 0, which makes
// workspaceUpdate report a reset.
void TARApplicationStore::refreshWorkspaceMetadata() {
    auto knowledge = reg::knowledgeState();
    std::optional<Value::Uuid> uuid;
    uint64_t sequence = 0;
    if (knowledge) {
        uuid = knowledge->uuid;
        sequence = knowledge->sequenceNumber;
    }
    {
        std::lock_guard lock(lsLock_);
        lsUUID_ = uuid;
        lsSequenceNumber_ = sequence;
    }
    tar_workspace_log().info("Updated knowledge UUID %s and sequenceNumber %llu", uuidText(uuid),
                             static_cast<unsigned long long>(sequence));
}

template <class Work>
void TARApplicationStore::workspaceUpdate(Work &&work) {
    // Read before the refresh, which may replace it. The refresh in turn comes before the work,
    // because record() stamps changes with the stored anchor.
    const auto before = lsUUID();
    refreshWorkspaceMetadata();
    work();
    const auto after = lsUUID();
    // The same UUID before and after means an ordinary change. A different one, or none on either
    // side, means a reset, since sequence numbers under another UUID cannot be compared.
    tellObservers(!before || !after || *before != *after);
}

// The observers are copied as strong pointers under the lock and called after it is released. They
// may therefore add or remove observers from the callback, and none is destroyed in the middle of
// the loop.
void TARApplicationStore::tellObservers(bool reset) {
    std::vector<std::shared_ptr<TARApplicationStoreObserver>> snapshot;
    {
        std::lock_guard lock(observersLock_);
        for (const auto &w : observers_)
            if (auto o = w.lock()) snapshot.push_back(std::move(o));
    }
    auto self = shared_from_this();
    for (const auto &o : snapshot) {
        if (reset)
            o->applicationStoreDidReset(self);
        else
            o->applicationStoreDidChange(self);
    }
}

// Events may have been missed meanwhile, and those changes are not in the log, so observers are
// told to reset even if the UUID is unchanged.
void TARApplicationStore::registryDidWatchAgain() {
    refreshWorkspaceMetadata();
    tar_workspace_log().notice("The app registry started again unheard: syncing all objects");
    tellObservers(true);
}

// Uses the anchor of the last refresh and does not refresh by itself, so callers do that first.
void TARApplicationStore::record(TARChanges changes) {
    auto [uuid, sequence] = lsAnchor();
    changeLog_->addChangesUUIDSequenceNumber(std::move(changes), uuid.value_or(Value::Uuid{}), sequence);
}

// The result can be shorter than the input, as internal apps and apps without a usable bundle are
// skipped: of three records, one internal and one with no bundle, a single wrapper remains.
TARChanges TARApplicationStore::wrappersForApplicationProxies(const std::vector<reg::ApplicationRecord> &records) {
    TARChanges out;
    const std::vector<std::string> applicationFolders = reg::resolvedApplicationFolders();
    for (const auto &r : records) {
        if (r.bundleType == reg::kBundleTypeInternal) {
            tar_workspace_log().debug("Excluding application %@ from syncing", r.bundleID);
            continue;
        }
        auto wrapper = wrapperIn(r, applicationFolders);
        if (!wrapper) {
            tar_workspace_log().error("Got nil application wrapper for %@", r.bundleID);
            continue;
        }
        out.push_back(std::move(wrapper));
    }
    return out;
}

void TARApplicationStore::updateApplications(const std::vector<reg::ApplicationRecord> &records) {
    TARChanges changes = wrappersForApplicationProxies(records);
    // Logged before the list is moved into the change log, after which it may no longer be read
    // here.
    tar_workspace_log().info("Syncing applications with identifiers: %@", joined(changes));
    record(std::move(changes));
}

namespace {
// The registry's records now, of the apps named; those it no longer knows are left out.
std::vector<reg::ApplicationRecord> fresh(const std::vector<reg::ApplicationRecord> &records, bool validOnly) {
    std::vector<reg::ApplicationRecord> out;
    for (const auto &r : records) {
        // Looked up again because an event's record may be older than the registry's present one.
        // An app removed since then gives nothing and is left out.
        auto now = reg::applicationForBundleID(r.bundleID);
        if (now && (!validOnly || now->isValid)) out.push_back(std::move(*now));
    }
    return out;
}
}  // namespace

void TARApplicationStore::applicationsDidInstall(const std::vector<reg::ApplicationRecord> &records) {
    // Apps not marked valid are let through on install, while the state change below takes only
    // valid ones.
    workspaceUpdate([&] { updateApplications(fresh(records, false)); });
}

void TARApplicationStore::applicationStateDidChange(const std::vector<reg::ApplicationRecord> &records) {
    workspaceUpdate([&] { updateApplications(fresh(records, true)); });
}

void TARApplicationStore::applicationsDidUninstall(const std::vector<reg::ApplicationRecord> &records) {
    workspaceUpdate([&] {
        TARChanges deleted;
        // The event's own records are used here: a fresh lookup would leave out the very apps that
        // are gone. Only the identifier is needed for a deletion.
        for (const auto &r : records) {
            tar_workspace_log().notice("Deleting application %@", r.bundleID);
            deleted.push_back(std::make_shared<platform::companionsync::SYDeletedObject>(r.bundleID));
        }
        record(std::move(deleted));
    });
}

TARWorkspaceChangeLogResult TARApplicationStore::allItems() {
    // Brings the anchor up to date first, as the last event may be long past. The list is returned
    // under that anchor and is not added to the change log.
    refreshWorkspaceMetadata();
    TARChanges changes = wrappersForApplicationProxies(reg::installedApplications());
    tar_workspace_log().notice("Syncing all objects");
    tar_workspace_log().info("%@", joined(changes));
    auto [uuid, sequence] = lsAnchor();
    return TARWorkspaceChangeLogResult(std::move(changes),
                                       TARWorkspaceChangeLogAnchor(uuid.value_or(Value::Uuid{}), sequence, 0), false);
}

}  // namespace companion
