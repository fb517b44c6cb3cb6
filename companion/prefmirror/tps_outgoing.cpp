#include "companion/prefmirror/tps_outgoing.h"

#include <cmath>
#include <cstring>
#include <map>

#include <sys/stat.h>

#include "companion/prefmirror/tps_keyed_archiver_util.h"
#include "companion/prefmirror/tps_send.h"
#include "companion/prefmirror/tps_setting_accessor.h"
#include "companion/prefmirror/tps_timestamp_cache.h"
#include "platform/archive/url_object.h"
#include "platform/keystore/file_protection.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/relay/relay_errors.h"

namespace companion {

using platform::Value;
using KeySet = std::set<std::string>;

namespace {

const platform::log::Handle &olog() {
    static const auto *h = new platform::log::Handle("com.ovrin.tikoprefsync", "outgoing");
    return *h;
}

std::string describeKeys(const KeySet &keys) {
    std::string out = "{(";
    for (const auto &k : keys) out += (out.size() > 2 ? ", " : "") + k;
    return out + ")}";
}

std::shared_ptr<UserDefaultsKey> ruleFor(const TPSSettings &settings, const std::string &domain,
                                         const std::string &key) {
    auto d = settings.syncedUserDefaults().find(domain);
    return d == settings.syncedUserDefaults().end() ? nullptr : d->second->entryForKey(key);
}

}  // namespace

double TPSOutgoing::now() const { return env_.now ? env_.now() : Value::Date::now().secondsSinceReference; }

std::optional<platform::Error> TPSOutgoing::sendUserDefaults(const TPSUserDefaultsMsg &message, bool cloudEnabled,
                                                             std::string *identifier) {
    KeySet keys;
    for (const auto &k : message.keys())
        if (k && k->key()) keys.insert(*k->key());
    if (!env_.send) return platform::Error::make("com.ovrin.tikoprefsync", 1, "no relay");
    return env_.send(message.data(), kTPSWireTypeUserDefaults,
                     TPSQueueOneIdentifierForUserDefaults(*message.domain(), keys), identifier, cloudEnabled);
}

void TPSOutgoing::mirrorUserDefaultsDomainKeysContainerAppGroupContainerCloudEnabled(
    const std::string &domain, const KeySet &keys, const std::optional<std::string> &container,
    const std::optional<std::string> &appGroupContainer, bool cloudEnabled) {
    if (container) {
        const int answer = unlocked();
        if (answer < 1) {
            olog().notice("Requested to mirror containerized settings (%@, %@, %@) before first unlock (%d); "
                          "Stashing in database.",
                          *container, domain, describeKeys(keys), answer);
            if (env_.database)
                env_.database->sentSettingsSyncMessageForDomainKeysCloudEnabled(std::nullopt, domain, keys,
                                                                                cloudEnabled);
            return;
        }
    }
    auto accessor =
        TPSSettingAccessor::createWithUserDefaultsDomainContainerAppGroupContainer(domain, container, appGroupContainer);
    if (!accessor) return;
    accessor->synchronizeForReading();
    TPSUserDefaultsMsg message;
    message.setDomain(accessor->domain());
    KeySet twoWay;
    for (const auto &key : keys) {
        auto rule = ruleFor(*env_.settings, domain, key);
        const bool isTwoWay = rule && rule->twoWaySync;
        if (isTwoWay) {
            if (!message.hasTimestamp()) message.setTimestamp(now());
            twoWay.insert(key);
        }
        auto entry = std::make_shared<TPSUserDefaultsMsgKey>();
        entry->setKey(key);
        if (isTwoWay) entry->setTwoWaySync(true);
        platform::Error error;
        auto data = accessor->serializedObjectForKeyError(key, &error);
        if (error.code() != 0) continue;
        entry->setValue(std::move(data));
        message.addKey(std::move(entry));
    }
    if (message.keysCount() == 0) return;
    std::string identifier;
    auto error = sendUserDefaults(message, cloudEnabled, &identifier);
    TPSTimestampCache(env_.cacheDirectory ? env_.cacheDirectory() : std::nullopt)
        .updateCacheForDomainKeysTwoWaySyncTimestamp(accessor->domain(), twoWay, message.timestamp());
    if (!env_.database) return;
    // A refused send is kept without an identifier, so that the resend pass
    // takes it up instead of it being lost.
    env_.database->sentSettingsSyncMessageForDomainKeysCloudEnabled(
        error ? std::nullopt : std::optional(identifier), domain, keys, cloudEnabled);
}

void TPSOutgoing::sendSettingsInDomainKeysIsInitialSyncCloudEnabled(const std::string &domain, const KeySet &keys,
                                                                    bool isInitialSync, bool cloudEnabled) {
    TPSUserDefaultsMsg message;
    message.setDomain(domain);
    TPSTimestampCache cache(env_.cacheDirectory ? env_.cacheDirectory() : std::nullopt);
    KeySet deferred, alone, newlyStamped;
    for (const auto &key : keys) {
        auto rule = ruleFor(*env_.settings, domain, key);
        if (rule && rule->container) {
            const int answer = unlocked();
            if (answer < 1) {
                olog().notice("Requested to mirror containerized settings (%@, %@, %@) before first unlock (%d); "
                              "Stashing in database.",
                              *rule->container, domain, key, answer);
                deferred.insert(key);
                continue;
            }
        }
        const bool isTwoWay = rule && rule->twoWaySync;
        if (isTwoWay) {
            if (keys.size() >= 2) {
                sendSettingsInDomainKeysIsInitialSyncCloudEnabled(domain, {key}, false, cloudEnabled);
                alone.insert(key);
                continue;
            }
            auto cached = cache.readCacheFromDiskForDomain(domain);
            const Value *entry = cached ? cached->get(key) : nullptr;
            const Value *stamp = entry ? entry->get("timestamp") : nullptr;
            // A cached time that is no number is none: the phone would find
            // every value older than its own.
            if (stamp && stamp->isNumber() && !std::isnan(stamp->realValue())) {
                message.setTimestamp(stamp->realValue());
            } else {
                message.setTimestamp(now());
                newlyStamped.insert(key);
            }
        }
        auto accessor = TPSSettingAccessor::createWithUserDefaultsDomainContainerAppGroupContainer(
            domain, rule ? rule->container : std::nullopt, rule ? rule->appGroupContainer : std::nullopt);
        if (!accessor) continue;
        accessor->synchronizeForReading();
        platform::Error error;
        auto data = accessor->serializedObjectForKeyError(key, &error);
        if (error.code() != 0) continue;
        auto entry = std::make_shared<TPSUserDefaultsMsgKey>();
        entry->setKey(key);
        entry->setValue(std::move(data));
        if (isTwoWay) entry->setTwoWaySync(true);
        message.addKey(std::move(entry));
    }
    if (!deferred.empty() && env_.database)
        env_.database->sentSettingsSyncMessageForDomainKeysCloudEnabled(std::nullopt, domain, deferred, cloudEnabled);
    (void)isInitialSync;
    if (message.keysCount() == 0) return;
    std::string identifier;
    auto error = sendUserDefaults(message, cloudEnabled, &identifier);
    KeySet sent;
    for (const auto &k : keys)
        if (!deferred.count(k) && !alone.count(k)) sent.insert(k);
    // Refused: kept without an identifier for the next pass.
    if (env_.database && !sent.empty())
        env_.database->sentSettingsSyncMessageForDomainKeysCloudEnabled(
            error ? std::nullopt : std::optional(identifier), domain, sent, cloudEnabled);
    if (!newlyStamped.empty())
        cache.updateCacheForDomainKeysTwoWaySyncTimestamp(domain, newlyStamped, message.timestamp());
}

void TPSOutgoing::startSyncIsInitialSyncSyncType(bool isInitialSync, uint64_t syncType) {
    olog().notice("isInitialSync: (%d) syncType: (%@)", isInitialSync, std::to_string(syncType));
    for (const auto &[name, domain] : env_.settings->syncedUserDefaults()) {
        // cloud flag -> container ("" for none) -> keys
        std::map<bool, std::map<std::string, KeySet>> groups;
        for (const auto &[key, rule] : domain->keys) groups[rule->isCloudEnabled][rule->container.value_or("")].insert(key);
        for (const auto &[prefix, rule] : domain->keyPrefixes) {
            auto &set = groups[rule->isCloudEnabled][rule->container.value_or("")];
            if (syncType == 0) continue;
            auto accessor = TPSSettingAccessor::createWithUserDefaultsDomainContainerAppGroupContainer(
                name, rule->container, rule->appGroupContainer);
            if (!accessor) continue;
            for (const auto &key : accessor->copyKeyList())
                if (key.compare(0, prefix.size(), prefix) == 0) set.insert(key);
        }
        for (bool cloud : {true, false})
            for (const auto &[container, keys] : groups[cloud])
                if (!keys.empty()) sendSettingsInDomainKeysIsInitialSyncCloudEnabled(name, keys, isInitialSync, cloud);
    }
}

std::optional<KeySet> TPSOutgoing::sendSettingsBackupInDomainKeysContainerIsInitialSync(
    const std::string &domain, const KeySet &keys, const std::optional<std::string> &container, bool isInitialSync) {
    (void)isInitialSync;
    auto rule = env_.settings->backupableUserDefaultDomainForContainerDomain(container, domain);
    if (!rule) {
        olog().notice("Domain (%@) in container (%@) not whitelisted for backups", domain, container.value_or("(null)"));
        return std::nullopt;
    }
    if (container) {
        const int answer = unlocked();
        if (answer < 1) {
            olog().notice("Requested to backup containerized settings (%@, %@, %@) before first unlock (%d); "
                          "Stashing in database.",
                          *container, domain, describeKeys(keys), answer);
            if (env_.database)
                env_.database->sentSettingsBackupMessageForContainerDomainKeys(std::nullopt, container, domain, keys);
            return keys;
        }
    }
    auto accessor = TPSSettingAccessor::createWithUserDefaultsDomainContainerAppGroupContainer(domain, container,
                                                                                             std::nullopt);
    if (!accessor) {
        olog().error("Failed to instantiate setting accessor for domain: (%@); container: (%@)", domain,
                     container.value_or("(null)"));
        return std::nullopt;
    }
    accessor->synchronizeForReading();
    TPSUserDefaultsBackupMsg message;
    message.setContainer(container);
    message.setDomain(domain);
    KeySet sent;
    for (const auto &key : keys) {
        if (!rule->keys.count(key)) {
            olog().notice("<%@, %@> is not backup-able", domain, key);
            continue;
        }
        platform::Error error;
        auto data = TPSSettingAccessor::serializeObjectError(accessor->objectForKey(key), &error);
        if (error.code() != 0) continue;
        auto entry = std::make_shared<TPSUserDefaultsBackupMsgKey>();
        entry->setKey(key);
        entry->setValue(std::move(data));
        message.addKey(std::move(entry));
        sent.insert(key);
    }
    if (message.keysCount() == 0) return std::nullopt;
    std::string identifier;
    std::optional<platform::Error> error =
        env_.send ? env_.send(message.data(), kTPSWireTypeUserDefaultsBackup,
                              TPSQueueOneIdentifierForUserDefaultsBackup(container, domain, sent), &identifier, false)
                  : platform::Error::make("com.ovrin.tikoprefsync", 1, "no relay");
    // A refused backup waits, without an identifier, for the next pass.
    if (env_.database)
        env_.database->sentSettingsBackupMessageForContainerDomainKeys(error ? std::nullopt : std::optional(identifier),
                                                                       container, domain, keys);
    return sent;
}

bool TPSOutgoing::backupFileAtPath(const std::string &path) {
    if (path.empty()) {
        olog().error("File path should not be nil");
        return false;
    }
    if (!env_.settings->isBackupableFile(path)) {
        olog().notice("File path (%@) is not backup-able", path);
        return false;
    }
    const std::string standardized = TPSStandardizedPath(path);
    auto url = platform::archive::QFURL::fileURLWithPath(standardized);
    if (!url) {
        olog().error("File URL (%@) should not be nil", path);
        return false;
    }
    const std::string resolved = platform::paths::resolve(standardized);
    struct stat st {};
    const bool exists = ::lstat(resolved.c_str(), &st) == 0;
    if (exists) {
        if (S_ISDIR(st.st_mode)) {
            olog().error("File (%@) is a directory", url->absoluteString());
            return false;
        }
        // A link could name any file of the host: only the file itself goes.
        if (!S_ISREG(st.st_mode)) {
            olog().error("File (%@) is not a regular file", url->absoluteString());
            return false;
        }
        int protectionClass = -1;
        const int result = platform::keystore::getProtectionClassOfPath(resolved, &protectionClass, false);
        if (result != 0) {
            olog().error("Failed to retrieve file protection for file URL: (%@) with error: (%@); result: (%d)",
                         url->absoluteString(), std::string(std::strerror(result)), result);
            return false;
        }
        if (protectionClass != platform::keystore::kProtectionClassD) {
            olog().error("File at URL (%@) has unsupported protection (%d) for file backup purposes",
                         url->absoluteString(), protectionClass);
            return false;
        }
    }
    TPSFileBackupMsg message;
    message.setFileURL(TPSKeyedArchiverUtil::archiveObject(url));
    if (!message.hasFileURL()) return false;
    const std::string queueOne = TPSQueueOneIdentifierForFileBackup(standardized);
    std::string identifier;
    std::optional<platform::Error> error;
    if (exists) {
        platform::Value metadata = platform::Value::dictionary();
        metadata.set("type", platform::Value(int64_t(kTPSWireTypeFileBackup)));
        metadata.set("content", platform::Value(message.data()));
        error = env_.sendResource ? env_.sendResource(resolved, metadata, queueOne, &identifier)
                                  : platform::Error::make("com.ovrin.tikoprefsync", 1, "no relay");
    } else {
        error = env_.send ? env_.send(message.data(), kTPSWireTypeFileBackup, queueOne, &identifier, false)
                          : platform::Error::make("com.ovrin.tikoprefsync", 1, "no relay");
    }
    if (error) {
        olog().error("Failed sending resource with error: (%@)", error->description());
        return false;
    }
    olog().notice("Successfully sent resource; identifier: (%@)", identifier);
    if (env_.database) env_.database->sentFileBackupMessageForFileAtPath(identifier, path);
    return true;
}

void TPSOutgoing::serviceIdentifierDidSendWithSuccessError(const std::string &identifier, bool success,
                                                           const std::optional<platform::Error> &error) {
    olog().notice("service: (%@), account: (%@), identifier: (%@), success: (%d), error: (%@)",
                  "com.ovrin.private.fusel.preferencessync", "(null)", identifier, success,
                  error ? error->description() : std::string("(null)"));
    const bool relayError = error && error->domain() == platform::relay::RLYErrorDomain;
    if (success || (relayError && error->code() == kTPSRelayErrorNeedsNothingMore)) {
        if (env_.database) env_.database->messageWasDelivered(identifier);
        return;
    }
    olog().notice("Message (%@) failed to be delivered with error: (%@)", identifier,
                  error ? error->description() : std::string("(null)"));
    if (relayError && error->code() == kTPSRelayErrorResendNow) {
        resendMessagesForMessageID(identifier);
        return;
    }
    if (env_.database) env_.database->messageWasPurged(identifier);
    armRetryTimer();
}

void TPSOutgoing::armRetryTimer() {
    const int64_t delay = env_.purgeRetryDelay ? env_.purgeRetryDelay() : 300'000'000'000;
    if (env_.armPurgeTimer) env_.armPurgeTimer(delay, delay / 10);
}

void TPSOutgoing::purgeTimerFired() {
    olog().notice("Purge Timer fired!");
    resendMessagesForMessageID(std::nullopt);
}

void TPSOutgoing::resendMessagesForMessageID(const std::optional<std::string> &messageID) {
    olog().notice("messageID: (%@)", messageID.value_or("(null)"));
    if (!env_.database) return;
    auto syncRows = [&] {
        env_.database->getSettingsSyncDataForMessageHandler(
            messageID, [&](const std::string &domain, const KeySet &keys, bool cloud) {
                sendSettingsInDomainKeysIsInitialSyncCloudEnabled(domain, keys, false, cloud);
            });
    };
    auto backupRows = [&] {
        env_.database->getSettingsBackupDataForMessageHandler(
            messageID, [&](const std::optional<std::string> &container, const std::string &domain, const KeySet &keys) {
                auto sent = sendSettingsBackupInDomainKeysContainerIsInitialSync(domain, keys, container, false);
                KeySet lost;
                for (const auto &k : keys)
                    if (!sent || !sent->count(k)) lost.insert(k);
                if (lost.empty()) return;
                olog().notice("Failed re-sending settings backup for container (%@), domain (%@), keys (%@).",
                              container.value_or("(null)"), domain, describeKeys(lost));
                env_.database->untrackSettingsBackupMessageForContainerDomainKeys(container, domain, lost);
            });
    };
    auto fileRows = [&] {
        env_.database->getFileBackupDataForMessageHandler(messageID, [&](const std::string &path) {
            if (backupFileAtPath(path)) return;
            olog().notice("Failed re-sending file backup (%@) for identifier (%@)!", path,
                          messageID.value_or("(null)"));
            env_.database->untrackFileBackupMessageForFileAtPath(path);
        });
    };
    if (!messageID) {
        syncRows();
        backupRows();
        fileRows();
        return;
    }
    int64_t type = -1;
    if (!env_.database->getMessageTypeForMessageID(&type, *messageID)) return;
    if (type == kTPSMessageTypeSettingsSync) {
        syncRows();
    } else if (type == kTPSMessageTypeSettingsBackup) {
        backupRows();
    } else if (type == kTPSMessageTypeFileBackup) {
        fileRows();
    }
    env_.database->removeMessageFromMessageTypeTable(*messageID);
}

}  // namespace companion
