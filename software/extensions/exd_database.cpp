/*
 * Answers plug-in lookups by combining the workspace's registry records with cached plug-in
 * objects and stored annotations. After construction, the cache and the annotation store are
 * touched only on one serial queue. The find methods query the registry outside that queue, so
 * they look in the cache again before making an object. New objects get a way to ask this database
 * for their annotation and may be elected as they are made. An uninstall drops its cache entries,
 * and a locale change empties the cache.
 */
#include "software/extensions/exd_database.h"

#include <algorithm>
#include <cctype>

#include "platform/base/assert.h"

#include "platform/locale/locale_change.h"
#include "platform/notify/named.h"
#include "software/extensions/ex_error.h"
#include "software/extensions/ex_log.h"

namespace software {

using platform::Value;

namespace {

const platform::log::Handle &lsLog() {
    static const platform::log::Handle handle("com.ovrin.AddonIndex", "ls");
    return handle;
}

// Takes plain text and the "=" form: "1" and "=1" both give "1". A value that is not a string, an
// empty string, or text that starts with another sign, such as "!1", gives none.
std::optional<std::string> electionText(const Value &element) {
    const std::string *text = element.asString();
    if (!text || text->empty()) return std::nullopt;
    if ((*text)[0] == '=') return text->substr(1);
    if (std::isalnum(static_cast<unsigned char>((*text)[0]))) return *text;
    return std::nullopt;
}

}  // namespace

// The annotation file is loaded here, before the queue exists; nothing else can reach the store
// yet.
EXDatabase::EXDatabase(const std::optional<std::string> &database, std::shared_ptr<EXDWorkspace> workspace)
    : cacheLimit_(1000000),
      workspace_(std::move(workspace)),
      annotations_(std::make_unique<EXDAnnotationStore>(database)),
      sync_(platform::dispatch::Queue::createSerial("EXDatabase")) {}

EXDatabase::~EXDatabase() {
    if (regionObserver_ >= 0) platform::notify::cancel(regionObserver_);
}

// Separate from the constructor because the closures need weakSelf_, which must be set before this
// call: copied while empty, it would make them do nothing. Being weak, it also keeps the observers
// from holding the database alive.
void EXDatabase::startObserving() {
    std::weak_ptr<EXDatabase> weak = weakSelf_;
    if (workspace_)
        workspace_->observe([weak](EXDWorkspace::Event event, const EXDWorkspace::Records &records) {
            auto self = weak.lock();
            if (!self) return;
            if (event == EXDWorkspace::Event::DidInstall)
                self->pluginsDidInstall(records);
            else
                self->pluginsWillUninstall(records);
        });
    regionObserver_ = platform::locale::observeCurrentLocaleDidChange(
        platform::dispatch::Queue::createSerial("EXDatabase.locale"), [weak] {
            if (auto self = weak.lock()) self->localeChanged();
        });
}

void EXDatabase::localeChanged() {
    EXLogOps().notice("locale change detected; purging cache");
    std::weak_ptr<EXDatabase> weak = weakSelf_;
    // Queued without waiting, so the observer's queue is not held up by lookups in progress. A
    // limit of 0 clears any cache that has at least one entry.
    sync_->async([weak] {
        if (auto self = weak.lock()) self->purgeCachesToLimit(0);
    });
}

size_t EXDatabase::cacheCount() {
    size_t count = 0;
    sync_->sync([&] { count = cache_.size(); });
    return count;
}

// Must run on sync_, as it reads and changes the cache without entering the queue itself. An entry
// that is no longer valid is dropped on the spot, so the caller sees a plain miss and can make a
// fresh object.
std::shared_ptr<EXDPlugIn> EXDatabase::cachedLocked(const Value::Uuid &uuid) {
    auto found = cache_.find(uuid);
    if (found == cache_.end()) return nullptr;
    if (found->second->isStillValid()) return found->second;
    cache_.erase(found);
    return nullptr;
}

std::shared_ptr<EXDPlugIn> EXDatabase::plugInForProxy(const EXDRegistryRecord &record) {
    std::shared_ptr<EXDPlugIn> plugIn;
    // Lookup and creation share one visit to the queue, so two callers with the same record cannot
    // make two objects for one UUID.
    sync_->sync([&] {
        plugIn = cachedLocked(record.uuid);
        if (!plugIn) plugIn = createPlugInForProxy(record);
    });
    return plugIn;
}

std::shared_ptr<EXDPlugIn> EXDatabase::createPlugInForProxy(const EXDRegistryRecord &record) {
    PLATFORM_ASSERT(sync_->isCurrent());
    EXLogOps().notice("createPlugInForProxy");
    auto plugIn = EXDPlugIn::createWithLSData(EXDLSDataFromRecord(record));
    // A failure is not cached, so the next lookup tries again.
    if (!plugIn) return nullptr;
    std::weak_ptr<EXDatabase> weak = weakSelf_;
    // This closure goes through annotationForPlugIn, which enters sync_ itself. Code already on
    // the queue, such as autoElect, reads the store directly instead.
    plugIn->setAnnotationLookup([weak](const EXDPlugIn &p) -> std::optional<Dictionary> {
        auto self = weak.lock();
        if (!self) return std::nullopt;
        return self->annotationForPlugIn(p);
    });
    if (plugIn->hasEntitlement(kEXDAutoElectEntitlement)) autoElect(*plugIn);
    // Purged before the insertion, so the new object survives. With 1000000 entries, the limit set
    // at construction, nothing happens and the cache grows to 1000001; the next creation then
    // clears it.
    purgeCachesToLimit(cacheLimit_);
    cache_[record.uuid] = plugIn;
    return plugIn;
}

// All or nothing: above the limit the whole cache goes, together with the workspace's schema
// caches. Plug-ins already handed out live on through their shared pointers.
void EXDatabase::purgeCachesToLimit(size_t limit) {
    PLATFORM_ASSERT(sync_->isCurrent());
    if (cache_.size() <= limit) return;
    EXLogOps().info("purging cache for %d > %d", static_cast<int>(cache_.size()), static_cast<int>(limit));
    cache_.clear();
    if (workspace_) workspace_->clearSchemaCaches();
}

// Turns the query's election condition into the set of accepted values. One element it cannot
// express voids the whole filter: ["1", "=2"] gives {"1", "2"}, but ["1", "!2"] gives none, and
// then no election filter is applied here. An empty array gives an empty set, which accepts no
// plug-in.
std::optional<std::set<std::string>> EXDatabase::electionFilter(const Value *value) {
    if (!value) return std::nullopt;
    std::set<std::string> filter;
    if (value->asArray()) {
        for (const Value &element : *value->asArray()) {
            auto text = electionText(element);
            if (!text) return std::nullopt;
            filter.insert(*text);
        }
        return filter;
    }
    if (value->asString()) {
        auto text = electionText(*value);
        if (!text) return std::nullopt;
        filter.insert(*text);
        return filter;
    }
    return std::nullopt;
}

// None means there is no workspace or it gave no answer; an empty list means that no usable
// plug-in was found. The work goes in stages: query, discard unusable records, take the cached
// objects, then complete and create the rest.
std::optional<EXDatabase::PlugIns> EXDatabase::findPlugIns(const Dictionary &query) {
    if (!workspace_) return std::nullopt;
    std::optional<EXDWorkspace::Records> records;
    if (query.empty()) {
        // Summaries: whole records are fetched below only for plug-ins not cached.
        records = workspace_->pluginsMatching(query, {});
        if (records) lsLog().debug("%d installedPlugins", static_cast<int>(records->size()));
    } else {
        auto found = query.find(kEXDMatchUserElection);
        auto filter = electionFilter(found == query.end() ? nullptr : &found->second);
        EXDWorkspace::Filter accept;
        if (filter) {
            // The workspace hands over just an identifier, entitlements and a signer, so the
            // annotation key is worked out without a plug-in object. The rule must stay the same
            // as in annotationKeyFor, or the filter would read another annotation than the plug-in
            // does.
            accept = [this, filter](const std::string &identifier, const Dictionary &entitlements,
                                    const std::string &signer) {
                std::string key = identifier;
                auto replaced = entitlements.find(kEXDReplacePlugInEntitlement);
                if (replaced != entitlements.end() && replaced->second.asString() && !replaced->second.asString()->empty() &&
                    replacementAllowed(*replaced->second.asString(), signer))
                    key = *replaced->second.asString();
                std::optional<Dictionary> annotation;
                sync_->sync([&] { annotation = annotations_->annotationForIdentifier(key); });
                int64_t election = 0;
                const Value *stored = nullptr;
                if (annotation) {
                    auto e = annotation->find(kEXDElectionKey);
                    if (e != annotation->end()) stored = &e->second;
                }
                // A stored election is used whatever its value; the entitlement speaks only where
                // none is stored. There, true or a number such as 0.5 gives 1, while false, 0 or
                // another type gives 0.
                if (stored) {
                    election = EXDElectionValue(*stored);
                } else {
                    auto autoElect = entitlements.find(kEXDAutoElectEntitlement);
                    if (autoElect != entitlements.end() && autoElect->second.isBool())
                        election = autoElect->second.boolValue() ? 1 : 0;
                    else if (autoElect != entitlements.end() && autoElect->second.isNumber())
                        election = autoElect->second.realValue() != 0 ? 1 : 0;
                }
                // Compared as text, since the filter holds strings: an election reduced to 1
                // passes {"1", "2"} but not {"0"}.
                const bool accepted = filter->count(std::to_string(EXDReducedElection(election))) != 0;
                EXLogOps().debug("ls filter %@ -> %d", key, accepted ? 1 : 0);
                return accepted;
            };
        }
        records = workspace_->pluginsMatching(query, accept);
        if (records) lsLog().debug("%d plugin(s) matching %@", static_cast<int>(records->size()), Value(query));
    }
    const size_t before = cacheCount();
    if (!records) return std::nullopt;
    // These pointers lead into *records, which must stay unchanged until the objects are made.
    std::vector<const EXDRegistryRecord *> kept;
    std::set<Value::Uuid> seen;
    for (const EXDRegistryRecord &record : *records) {
        if (record.bundlePath.empty()) {
            EXLogOps().info("skipping ls proxy %@ with nil bundleURL", record.description());
            continue;
        }
        if (record.hasContainingBundle() && !record.containingIsApplication) {
            // The registry's word is outside input here: refused, not fatal.
            EXLogOps().error("skipping ls proxy %@: LS reported containingBundle is not an application",
                             record.description());
            continue;
        }
        if (record.containingIsPlaceholder) {
            EXLogOps().info("skipping ls proxy %@ because its app is a placeholder", record.description());
            continue;
        }
        // The first record of a UUID wins, and the registry's order is kept. From here on
        // result[i] belongs to kept[i].
        if (seen.insert(record.uuid).second) kept.push_back(&record);
    }
    // Cached records in one visit of the queue; the others are made from
    // whole registry records (a summary is completed first).
    PlugIns result(kept.size());
    std::vector<size_t> missing;
    sync_->sync([&] {
        for (size_t i = 0; i < kept.size(); ++i)
            if (!(result[i] = cachedLocked(kept[i]->uuid))) missing.push_back(i);
    });
    if (!missing.empty()) {
        // Whole records are fetched outside the queue, so other lookups can go on meanwhile. For
        // several missing summaries one listing of everything replaces a query for each; for a
        // single one a query by UUID is enough.
        std::map<Value::Uuid, EXDRegistryRecord> whole;
        const bool summaries = std::any_of(missing.begin(), missing.end(), [&](size_t i) { return kept[i]->isSummary; });
        if (summaries && missing.size() > 1) {
            if (auto all = workspace_->installedPlugins())
                for (auto &r : *all) whole.emplace(r.uuid, std::move(r));
        } else if (summaries) {
            if (auto r = workspace_->pluginForUUID(kept[missing[0]]->uuid)) whole.emplace(r->uuid, std::move(*r));
        }
        sync_->sync([&] {
            for (size_t i : missing) {
                const EXDRegistryRecord *record = kept[i];
                if (record->isSummary) {
                    auto found = whole.find(record->uuid);
                    if (found == whole.end()) continue;  // gone meanwhile
                    record = &found->second;
                }
                // Looked up again because another caller may have made the object since the first
                // visit.
                if (!(result[i] = cachedLocked(record->uuid))) result[i] = createPlugInForProxy(*record);
            }
        });
    }
    // Slots still null belong to plug-ins that vanished meanwhile or gave no object. Removing them
    // keeps the others in order.
    std::erase(result, nullptr);
    EXLogOps().debug("LS reported %u plug-ins (cache %u/%u)", static_cast<uint32_t>(result.size()),
                     static_cast<uint32_t>(before), static_cast<uint32_t>(cacheCount()));
    return result;
}

std::shared_ptr<EXDPlugIn> EXDatabase::findPlugIn(const Value::Uuid &uuid) {
    std::shared_ptr<EXDPlugIn> plugIn;
    sync_->sync([&] { plugIn = cachedLocked(uuid); });
    if (plugIn) return plugIn;
    auto record = workspace_ ? workspace_->pluginForUUID(uuid) : std::nullopt;
    if (!record) {
        EXLogOps().info("AppIndex cannot find plug-in with UUID:%@", uuid.string());
        return nullptr;
    }
    // The same rule as in findPlugIns: a plug-in whose app is a placeholder, or whose container is
    // no application, counts as not found.
    if (record->containingIsPlaceholder || (record->hasContainingBundle() && !record->containingIsApplication))
        return nullptr;
    sync_->sync([&] {
        plugIn = cachedLocked(uuid);
        if (!plugIn) plugIn = createPlugInForProxy(*record);
    });
    return plugIn;
}

// The path is only translated to a UUID. The object comes from findPlugIn, so both ways share the
// cache and refuse the same records.
std::shared_ptr<EXDPlugIn> EXDatabase::findPlugInAtPath(const std::string &path) {
    auto record = workspace_ ? workspace_->pluginAtPath(path) : std::nullopt;
    if (!record) {
        EXLogOps().info("AppIndex cannot find plug-in at path:%@", path);
        return nullptr;
    }
    return findPlugIn(record->uuid);
}

// A failed query and an application without plug-ins both give none. Records that yield no object
// are skipped, so the list itself can still come back empty.
std::optional<EXDatabase::PlugIns> EXDatabase::plugInsWithinApplication(const std::string &path) {
    auto records = workspace_ ? workspace_->pluginsOfApplication(path) : std::nullopt;
    if (!records || records->empty()) return std::nullopt;
    PlugIns result;
    for (const auto &record : *records)
        if (auto plugIn = plugInForProxy(record)) result.push_back(std::move(plugIn));
    return result;
}

// Registers with the workspace alone; no object is made until a lookup asks for the plug-in. A
// missing workspace gives the same error as a failed registration.
bool EXDatabase::addPlugIn(const std::string &path, platform::Error *error) {
    if (workspace_ && workspace_->registerPlugin(path)) return true;
    platform::setError(error, EXMakeError(2, "AppIndex failed to register the plug-in"));
    return false;
}

// Leaves the cache alone. The entry goes when the workspace reports the uninstall, or when a
// lookup finds it no longer valid.
bool EXDatabase::removePlugIn(const std::string &path, platform::Error *error) {
    if (workspace_ && workspace_->unregisterPlugin(path)) return true;
    platform::setError(error, EXMakeError(2, "AppIndex failed to deregister the plug-in"));
    return false;
}

// One plug-in may use another's annotation only while an installed plug-in has that identifier and
// the same signer. A call lists the whole registry, so its cost grows with the number of plug-ins.
bool EXDatabase::replacementAllowed(const std::string &replaced, const std::string &signer) {
    auto records = workspace_ ? workspace_->installedPlugins() : std::nullopt;
    if (records)
        for (const auto &r : *records)
            if (r.plugInIdentifier == replaced && r.signer == signer) return true;
    EXLogOps().info("not taking over the annotation of %@: no plug-in of that signer", replaced);
    return false;
}

// A plug-in B that names A as replaced gets key A while an installed A has B's signer, and
// otherwise its own key B. This runs both on and off sync_, so it must not enter the queue itself.
std::string EXDatabase::annotationKeyFor(const EXDPlugIn &plugIn) {
    const std::string key = plugIn.annotationKey();
    const std::string own = plugIn.identifier().value_or("");
    // Equality is tested first, which spares plug-ins that replace nothing the registry listing.
    if (key == own || replacementAllowed(key, plugIn.signer())) return key;
    return own;
}

std::optional<EXDatabase::Dictionary> EXDatabase::annotationForPlugIn(const EXDPlugIn &plugIn) {
    const std::string key = annotationKeyFor(plugIn);
    std::optional<Dictionary> annotation;
    sync_->sync([&] { annotation = annotations_->annotationForIdentifier(key); });
    return annotation;
}

// out[i] belongs to plugIns[i], and no element may be null. The keys come first, as they may need
// the registry; the annotations are then read in one visit to the queue, so no change can fall
// between them.
std::vector<std::optional<EXDatabase::Dictionary>> EXDatabase::annotationsForPlugIns(const PlugIns &plugIns) {
    std::vector<std::string> keys;
    for (const auto &p : plugIns) keys.push_back(annotationKeyFor(*p));
    std::vector<std::optional<Dictionary>> out(keys.size());
    sync_->sync([&] {
        for (size_t i = 0; i < keys.size(); ++i) out[i] = annotations_->annotationForIdentifier(keys[i]);
    });
    return out;
}

// The save happens inside the queue visit, so on return the file is written or the failure logged.
// No notification is posted here; that is a separate call.
void EXDatabase::setAnnotationForPlugIn(const std::optional<Dictionary> &annotation, const EXDPlugIn &plugIn) {
    const std::string key = annotationKeyFor(plugIn);
    sync_->sync([&] { annotations_->setAnnotationForAnnotationKey(annotation, key); });
}

void EXDatabase::notifyAnnotationChange() { platform::notify::post(kEXDAnnotationChangeNotification); }

// Stores election 1 where there is none or the stored one is 0; another value, such as 2, is left
// alone. Once 1 is stored, making the object again after a purge does not rewrite the file.
void EXDatabase::autoElect(const EXDPlugIn &plugIn) {
    PLATFORM_ASSERT(sync_->isCurrent());
    const std::string key = annotationKeyFor(plugIn);
    Dictionary annotation = annotations_->annotationForIdentifier(key).value_or(Dictionary{});
    auto election = annotation.find(kEXDElectionKey);
    if (election != annotation.end() && EXDElectionValue(election->second) != 0) return;
    annotation[kEXDElectionKey] = Value(static_cast<int64_t>(1));
    annotations_->setAnnotationForAnnotationKey(annotation, key);
}

// Just logs; the object is made when a lookup first asks for it.
void EXDatabase::pluginsDidInstall(const std::vector<EXDRegistryRecord> &records) {
    for (const auto &r : records)
        EXLogOps().notice("plug-in INSTALLED:%@ %@(%@) %@ %@", r.bundleIdentifier, r.plugInIdentifier, r.bundleVersion,
                          r.uuid.string(), r.bundlePath);
}

void EXDatabase::pluginsWillUninstall(const std::vector<EXDRegistryRecord> &records) {
    sync_->sync([&] {
        for (const auto &r : records) {
            EXLogOps().notice("plug-in UNINSTALLED:%@ %@(%@) %@ %@", r.bundleIdentifier, r.plugInIdentifier,
                              r.bundleVersion, r.uuid.string(), r.bundlePath);
            cache_.erase(r.uuid);
        }
    });
    // Told after the cache entries are gone and outside the queue, so the delegate can call
    // methods here that enter sync_.
    if (auto delegate = delegate_.lock()) delegate->removedPlugIns(records);
}

}  // namespace software
