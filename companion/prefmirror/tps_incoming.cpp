/*
 * Turns messages from the phone into preference writes. A sync message passes through domain, key,
 * lock-state and timestamp checks before a value is written, while a restore message needs only a
 * declared domain and key. Both paths gather notification names during the loop, synchronize the
 * accessor, and post afterwards, so listeners find the new values. Values stashed before the first
 * unlock are later rebuilt as messages and sent through the same sync path.
 */
#include "companion/prefmirror/tps_incoming.h"

#include <set>

#include "companion/prefmirror/tps_setting_accessor.h"
#include "companion/prefmirror/tps_timestamp_cache.h"
#include "platform/log/log.h"

namespace companion {

using platform::Value;

namespace {

const platform::log::Handle &ilog() {
    static const auto *h = new platform::log::Handle("com.ovrin.tikoprefsync", "incoming");
    return *h;
}

}  // namespace

// The result speaks only of parsing: a message whose domain or keys are all dropped still gives
// true.
bool TPSIncomingValues::handleUserDefaultsMsgData(std::span<const uint8_t> data) {
    TPSUserDefaultsMsg message;
    if (!message.readFromData(data)) {
        ilog().error("Could not parse incoming data");
        return false;
    }
    handleUnserializedUserDefaultsMsg(message);
    return true;
}

void TPSIncomingValues::handleUnserializedUserDefaultsMsg(const TPSUserDefaultsMsg &message) {
    const std::string domain = message.domain().value_or("");
    ilog().notice("Handling User Defaults message for domain: (%@); hasTimestamp: (%d); timestamp: (%f)", domain,
                  message.hasTimestamp(), message.timestamp());
    const auto &accepted = env_.settings->whitelisedUserDefaults();
    // A message without a domain is treated as not accepted, so the "" used for logging is never
    // looked up.
    auto found = message.domain() ? accepted.find(domain) : accepted.end();
    if (found == accepted.end()) {
        ilog().notice("Domain (%@) not whitelisted; dropping incoming message", domain);
        return;
    }
    const WhitelistedUserDefaultsDomain &rules = *found->second;
    TPSTimestampCache cacheFile(env_.cacheDirectory ? env_.cacheDirectory() : std::nullopt);
    // Read from disk only when the first two-way key needs it, then shared by the remaining keys
    // and written back at most once.
    std::optional<Value> cache;
    bool cacheChanged = false;
    std::shared_ptr<TPSSettingAccessor> accessor;
    std::set<std::string> notifications;

    for (const auto &entry : message.keys()) {
        // Entries without a key are passed over; they do not stop the rest of the message.
        if (!entry || !entry->key()) continue;
        const std::string &key = *entry->key();
        auto rule = rules.entryForKey(key);
        if (!rule) {
            ilog().notice("Key (%@) in domain (%@) not whitelisted; dropping incoming message", key, domain);
            continue;
        }
        if (rule->container) {
            // Without a probe the device counts as unlocked. Both 0 and a negative error answer
            // count as locked, so an unclear state delays the write instead of trying it.
            const int unlocked = env_.unlockedSinceBoot ? env_.unlockedSinceBoot() : 1;
            if (unlocked <= 0) {
                ilog().notice(
                    "Received containerized user defaults  (%@, %@, %@) before first unlock (%d); Stashing in "
                    "database.",
                    *rule->container, domain, key, unlocked);
                // The serialized bytes are stashed with the two-way flag and the time, if there
                // was one. This comes before decoding and the timestamp check, so the cache is not
                // updated for a value that has not been applied; the replay makes that comparison.
                if (env_.database)
                    env_.database->stashSettingsSyncDataForDomainKeyIsTwoWaySyncTimestamp(
                        entry->value(), domain, key, entry->twoWaySync(),
                        message.hasTimestamp() ? std::optional(message.timestamp()) : std::nullopt);
                continue;
            }
        }
        platform::Error error;
        Value value = TPSSettingAccessor::unserializeObjectError(entry->value(), &error);
        // A value that cannot be decoded costs only its own key, and its cached timestamp stays
        // untouched.
        if (error.code() != 0) continue;
        ilog().debug("Received User Defaults value for <%@, %@>: (%@)", domain, key, value);

        if (rule->twoWaySync) {
            // Times are compared only when the message has one and the entry itself is marked
            // two-way. Otherwise the value is applied without a comparison and the cached time is
            // left alone.
            if (message.hasTimestamp() && entry->hasTwoWaySync() && entry->twoWaySync()) {
                if (!cache) cache = cacheFile.readCacheFromDiskForDomain(domain).value_or(Value::dictionary());
                Value *cached = cache->get(key);
                // A missing or malformed entry is replaced by an empty dictionary and fetched
                // again, so that the pointer refers to the one inside the cache.
                if (!cached || !cached->isDictionary()) {
                    cache->set(key, Value::dictionary());
                    cached = cache->get(key);
                }
                if (const Value *stamp = cached->get("timestamp"); stamp && stamp->isNumber()) {
                    const double now = env_.now ? env_.now() : Value::Date::now().secondsSinceReference;
                    const double cachedTime = stamp->realValue();
                    // A cached time that is no number counts as none, as
                    // one in the future does: it would outweigh every value.
                    if (!(now - cachedTime >= 0)) {
                        ilog().notice("Discarding cached timestamp for <%@, %@> since it is set to the future; "
                                      "cached: (%f); current: (%f)",
                                      domain, key, cachedTime, now);
                    } else if (!(cachedTime < message.timestamp())) {
                        ilog().notice("Discarding incoming setting for <%@, %@>, local value is more recent", domain,
                                      key);
                        continue;
                    }
                }
                // Recorded before the value comparison below, so a newer message carrying the same
                // value still renews the stamp.
                cached->set("timestamp", Value(message.timestamp()));
                cacheChanged = true;
            } else {
                ilog().notice("Local expects <%@, %@> to be 2-way-synced, but remote doesn't", domain, key);
            }
        }

        // Created at the first key that gets this far, so a message whose keys are all dropped
        // opens no preferences and has nothing to synchronize.
        if (!accessor)
            accessor = TPSSettingAccessor::createWithUserDefaultsDomainContainerAppGroupContainer(
                domain, rule->container, rule->appGroupContainer);
        if (!accessor) {
            ilog().error("Could not instantiate a setting accessor for <%@, %@>", domain, key);
            continue;
        }
        const Value current = accessor->objectForKey(key);
        // An equal value is neither written nor announced, which spares listeners a needless
        // reload.
        if (current == value) {
            ilog().info("Skipping key (%@) since incoming value is un-changed", key);
            continue;
        }
        accessor->setObjectForKey(value, key);
        // The set merges names shared by several keys, so each is posted once per message.
        if (rule->notificationNames) notifications.insert(rule->notificationNames->begin(), rule->notificationNames->end());
    }
    // Synchronizing has to precede the posts, or a listener in another process could read the old
    // values.
    if (accessor) accessor->synchronizeForWriting();
    for (const auto &name : notifications) {
        ilog().notice("Posting (%@) for domain (%@)", name, domain);
        if (env_.post) env_.post(name);
    }
    if (cacheChanged) cacheFile.writeCacheToDiskForDomain(cache, domain);
}

// Unlike the sync path, this one makes no check of lock state, timestamps or equality: a declared
// key that decodes is written and its notifications are posted even if the value is the same. An
// undeclared domain still returns true, because the message did parse.
bool TPSIncomingValues::handleUserDefaultsBackupMsgData(std::span<const uint8_t> data) {
    TPSUserDefaultsBackupMsg message;
    if (!message.readFromData(data)) {
        ilog().error("Could not parse incoming data");
        return false;
    }
    const std::string domain = message.domain().value_or("");
    ilog().notice("Handling User Defaults Backup message for container: (%@); domain: (%@)",
                  message.container().value_or("(null)"), domain);
    // The container and domain are matched as a pair, and the accessor below is opened for that
    // same pair.
    auto rule = env_.settings->backupableUserDefaultDomainForContainerDomain(message.container(), message.domain());
    if (!rule) {
        ilog().notice("Domain (%@) in container (%@) not restore-able", domain, message.container().value_or("(null)"));
        return true;
    }
    auto accessor = TPSSettingAccessor::createWithUserDefaultsDomainContainerAppGroupContainer(
        domain, message.container(), std::nullopt);
    if (!accessor) {
        ilog().error("Failed to instantiate setting accessor for domain: (%@); container: (%@)", domain,
                     message.container().value_or("(null)"));
        return true;
    }
    std::set<std::string> notifications;
    for (const auto &entry : message.keys()) {
        if (!entry || !entry->key()) continue;
        const std::string &key = *entry->key();
        ilog().info("Message has key: (%@); Serialized value: (%lu bytes)", key,
                    static_cast<unsigned long>(entry->value() ? entry->value()->size() : 0));
        auto declared = rule->keys.find(key);
        if (declared == rule->keys.end()) {
            ilog().notice("<%@, %@> is not whitelisted for restore", domain, key);
            continue;
        }
        platform::Error error;
        Value value = TPSSettingAccessor::unserializeObjectError(entry->value(), &error);
        // An undecodable value is skipped, so the existing preference stays and its names are not
        // added.
        if (error.code() != 0) continue;
        accessor->setObjectForKey(value, key);
        if (declared->second->notificationNames)
            notifications.insert(declared->second->notificationNames->begin(),
                                 declared->second->notificationNames->end());
    }
    accessor->synchronizeForWriting();
    for (const auto &name : notifications) {
        ilog().notice("Posting (%@)", name);
        if (env_.post) env_.post(name);
    }
    return true;
}

// Replayed values meet the rules and cached times in force now, not those at the time of stashing.
// A two-way value stashed at 500 is therefore dropped if the cache has since recorded 600.
void TPSIncomingValues::applyStashedSettingsSyncMessages() {
    if (!env_.database) return;
    std::vector<TPSUserDefaultsMsg> replay;
    // The handler only collects; messages are handled after the read has ended, because handling
    // can itself call into the database.
    const bool whole = env_.database->getStashedSettingsSyncDataWithHandler(
        [&](const std::string &domain, const std::string &key, const std::optional<platform::Bytes> &data,
            bool twoWay, std::optional<double> timestamp) {
            // Each stashed entry becomes a message with a single key. Two changed keys that share
            // a notification therefore post it twice, once per message.
            TPSUserDefaultsMsg m;
            m.setDomain(domain);
            // A value that came without a time replays without one.
            if (timestamp) m.setTimestamp(*timestamp);
            auto k = std::make_shared<TPSUserDefaultsMsgKey>();
            k->setKey(key);
            k->setTwoWaySync(twoWay);
            k->setValue(data);
            m.addKey(std::move(k));
            replay.push_back(std::move(m));
        });
    for (const auto &m : replay) handleUnserializedUserDefaultsMsg(m);
    if (whole) {
        env_.database->flushStashedSettingsSyncData();
        return;
    }
    // What was not read stays stashed for the next replay.
    for (const auto &m : replay)
        for (const auto &k : m.keys())
            if (m.domain() && k && k->key())
                env_.database->removeStashedSettingsSyncDataForDomainKey(*m.domain(), *k->key());
}

}  // namespace companion
