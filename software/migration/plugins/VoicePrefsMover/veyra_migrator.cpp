#include "software/migration/plugins/VoicePrefsMover/veyra_migrator.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/assistant/assistant_stores.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/prefs/prefs.h"
#include "platform/users/users.h"

namespace software {

namespace {

using platform::Value;
namespace assistant = platform::assistant;
namespace prefs = platform::prefs;
using assistant::AssistantSharedPreferences;
using assistant::AssistantStore;

const platform::log::Handle &utilityLog() {
    static auto *h = new platform::log::Handle("com.ovrin.assistant", "Utility");
    return *h;
}

std::vector<long> versionParts(const std::string &v) {
    std::vector<long> parts;
    size_t at = 0;
    while (at <= v.size()) {
        const size_t dot = v.find('.', at);
        const std::string part = v.substr(at, dot == std::string::npos ? std::string::npos : dot - at);
        char *end = nullptr;
        errno = 0;
        const long n = std::strtol(part.c_str(), &end, 10);
        parts.push_back(errno == 0 && end != part.c_str() ? n : 0);
        if (dot == std::string::npos) break;
        at = dot + 1;
    }
    return parts;
}

bool crosses(const std::string &previous, const std::string &current, const char *threshold) {
    return compareVersions(previous, threshold) < 0 && compareVersions(current, threshold) >= 0;
}

// Removes everything in the folder open at dir, never following a link.
void emptyFolder(int dir, int depth) {
    if (depth > 64) return;
    const int listing = ::dup(dir);
    if (listing < 0) return;
    DIR *d = ::fdopendir(listing);
    if (!d) {
        ::close(listing);
        return;
    }
    std::vector<std::string> names;
    while (dirent *e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
    for (const std::string &name : names) {
        if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) continue;
        const int sub = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) continue;
        emptyFolder(sub, depth + 1);
        ::close(sub);
        ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
    }
}

std::string mobileHome() {
    const auto mobile = platform::users::accountNamed(platform::users::kMobileUserName);
    return mobile ? platform::users::homePath(*mobile) : platform::paths::resolve("/var/mobile");
}

}  // namespace

int compareVersions(const std::string &a, const std::string &b) {
    std::vector<long> x = versionParts(a), y = versionParts(b);
    const size_t n = std::max(x.size(), y.size());
    x.resize(n, 0);
    y.resize(n, 0);
    for (size_t i = 0; i < n; ++i)
        if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
    return 0;
}

bool removeBelowWithoutFollowing(const std::string &base, const std::string &relative) {
    int dir = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return errno == ENOENT;
    std::vector<std::string> parts;
    for (size_t at = 0; at < relative.size();) {
        const size_t slash = relative.find('/', at);
        const std::string part = relative.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
        if (!part.empty() && part != ".") parts.push_back(part);
        if (slash == std::string::npos) break;
        at = slash + 1;
    }
    if (parts.empty()) {
        ::close(dir);
        return false;
    }
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        if (parts[i] == "..") {
            ::close(dir);
            return false;
        }
        const int next = ::openat(dir, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(dir);
        if (next < 0) return errno == ENOENT;
        dir = next;
    }
    const std::string &last = parts.back();
    bool ok = last != "..";
    if (ok && ::unlinkat(dir, last.c_str(), 0) != 0 && errno != ENOENT) {
        const int sub = ::openat(dir, last.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub >= 0) {
            emptyFolder(sub, 0);
            ::close(sub);
        }
        ok = ::unlinkat(dir, last.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
    }
    ::close(dir);
    return ok;
}

bool VeyraMigrator::performMigration() {
    const Value stored = assistant::storeValue(AssistantStore::Internal, kVeyraMigrationVersionKey);
    previous_ = stored.isString() ? stored.stringValue() : "1.0";
    current_ = assistant::productVersion();
    const std::string method = "-[VeyraMigrator performMigration]";
    utilityLog().info("%s Start Veyra data migration from %@ to %@...", method, previous_, current_);
    _performInteralToBackedUpMigration();
    _performLoggingMigration();
    _performOutputVoiceMigration();
    _performVoiceServicesLanguageMigration();
    _performSessionLanguageMigration();
    _performBootstrapSpeechIdMigration();
    _performDictationMigration();
    _performOTVDictationMigration();
    _performAudioFeedbackMigration();
    _cleanupBundleCaches();
    _removeTokenDomain();
    _cleanupMalvin9PhotoAlbumData();
    _removeOfflineMetrics();
    assistant::setStoreValue(AssistantStore::Internal, kVeyraMigrationVersionKey, Value(current_));
    assistant::synchronizeStore(AssistantStore::Internal);
    utilityLog().info("%s Finished Veyra data migration from %@ to %@.", method, previous_, current_);
    return true;
}

void VeyraMigrator::_performInteralToBackedUpMigration() {
    bool copied = false, removed = false;
    for (const char *key : {assistant::kHandsFreeModeKey, assistant::kSessionLanguageKey, assistant::kOutputVoiceKey}) {
        const Value internal = assistant::storeValue(AssistantStore::Internal, key);
        if (internal.isNull()) continue;
        if (assistant::storeValue(AssistantStore::BackedUp, key).isNull()) {
            // The internal value stays until the backed-up store holds it.
            if (!assistant::setStoreValue(AssistantStore::BackedUp, key, internal)) {
                utilityLog().error("Could not copy %@ to the backed-up store; it stays internal", std::string(key));
                continue;
            }
            copied = true;
        }
        assistant::setStoreValue(AssistantStore::Internal, key, Value());
        removed = true;
    }
    if (copied) assistant::synchronizeStore(AssistantStore::BackedUp);
    if (removed) assistant::synchronizeStore(AssistantStore::Internal);
}

void VeyraMigrator::_performLoggingMigration() {
    if (!assistant::isInternalInstall()) return;
    const Value old = prefs::copyValue(assistant::kAssistantLogDomain, kVFSpeechLoggingEnabledKey);
    if (old.isNull()) return;
    prefs::removeValue(assistant::kAssistantLogDomain, kVFSpeechLoggingEnabledKey);
    if (old.boolValue(false) && !AssistantSharedPreferences::fileLoggingIsEnabled())
        AssistantSharedPreferences::setFileLoggingIsEnabledLocal(true);
    prefs::synchronize(assistant::kAssistantLogDomain);
}

void VeyraMigrator::_performOutputVoiceMigration() {
    if (assistant::outputVoice()) return;
    const auto language = assistant::sessionLanguageCode();
    if (!language) return;
    assistant::setOutputVoice({assistant::outputVoiceLanguageForRecognitionLanguage(*language), 0, true});
    assistant::synchronizeStore(AssistantStore::BackedUp);
}

void VeyraMigrator::_performVoiceServicesLanguageMigration() {
    if (AssistantSharedPreferences::assistantIsEnabled()) AssistantSharedPreferences::synchronizeVoiceServicesLanguage();
}

void VeyraMigrator::_performSessionLanguageMigration() {
    if (!AssistantSharedPreferences::assistantIsEnabled()) AssistantSharedPreferences::resetSessionLanguage();
}

void VeyraMigrator::_performBootstrapSpeechIdMigration() {
    if (!AssistantSharedPreferences::assistantIsEnabled()) return;
    if (prefs::copyValue(kBootstrapSpeechDomain, kBootstrapSpeechKey).isNull()) return;
    prefs::removeValue(kBootstrapSpeechDomain, kBootstrapSpeechKey);
    prefs::synchronize(kBootstrapSpeechDomain);
}

void VeyraMigrator::_performDictationMigration() {
    const char *global = assistant::kGlobalPreferencesDomain;
    if (crosses(previous_, current_, "8.3") && !AssistantSharedPreferences::dictationIsEnabled() &&
        !prefs::copyValue(global, kSuppressDictationOptInGlobalKey).boolValue(false)) {
        AssistantSharedPreferences::setDictationIsEnabledLocal(AssistantSharedPreferences::assistantIsEnabled());
        AssistantSharedPreferences::synchronize();
    }
    if (assistant::isTelevisionDeviceKind()) return;
    if (crosses(previous_, current_, "10.0")) {
        const bool suppress = prefs::copyValue(global, kSuppressDictationOptInGlobalKey).boolValue(false);
        prefs::removeValue(global, kSuppressDictationOptInGlobalKey);
        prefs::synchronize(global);
        AssistantSharedPreferences::setSuppressDictationOptInLocal(suppress);
    }
}

void VeyraMigrator::_performOTVDictationMigration() {
    if (!assistant::isTelevisionDeviceKind()) return;
    if (crosses(previous_, current_, "9.2")) AssistantSharedPreferences::setDictationIsEnabledLocal(false);
    AssistantSharedPreferences::setSuppressDictationOptInLocal(true);
    AssistantSharedPreferences::synchronize();
}

void VeyraMigrator::_performAudioFeedbackMigration() {
    if (!assistant::storeValue(AssistantStore::BackedUp, assistant::kUseDeviceSpeakerForTTSKey).isNull()) return;
    const Value mute = assistant::storeValue(AssistantStore::BackedUp, assistant::kRespectsSystemMuteKey);
    int64_t value = 2;
    if (mute.isBool() || mute.isNumber()) {
        value = mute.boolValue(mute.intValue(0) != 0) ? 1 : 2;
    } else {
        const Value handsFree = assistant::storeValue(AssistantStore::BackedUp, assistant::kHandsFreeModeKey);
        value = handsFree.isNumber() && handsFree.intValue(0) == 2 ? 3 : 2;
    }
    assistant::setStoreValue(AssistantStore::BackedUp, assistant::kUseDeviceSpeakerForTTSKey, Value(value));
    AssistantSharedPreferences::synchronize();
}

void VeyraMigrator::_cleanupBundleCaches() {
    const std::string home = mobileHome();
    removeBelowWithoutFollowing(home, "Library/Caches/com.ovrin.veyra.bundleservicecache.plist");
    removeBelowWithoutFollowing(home, "Library/Caches/com.ovrin.veyra.PresentationPluginCache.plist");
}

void VeyraMigrator::_removeTokenDomain() {
    removeBelowWithoutFollowing(mobileHome(), "Library/Preferences/com.ovrin.assistant.token.plist");
}

void VeyraMigrator::_cleanupMalvin9PhotoAlbumData() {
    const std::string mobile = platform::paths::resolve("/var/mobile");
    removeBelowWithoutFollowing(mobile, "Library/Veyra");
    removeBelowWithoutFollowing(mobile, "Library/Assistant/NeurelBundleIDRegistry.plist");
}

void VeyraMigrator::_removeOfflineMetrics() { removeBelowWithoutFollowing(mobileHome(), "Library/Assistant/VeyraMetrics"); }

PLATFORM_RUNTIME_REGISTER(VeyraMigrator) {}

}  // namespace software
