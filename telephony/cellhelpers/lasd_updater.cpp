#include "telephony/cellhelpers/lasd_updater.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/ipc/connection.h"
#include "platform/ipc/service_address.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/prefs/prefs.h"
#include "platform/value/plist.h"
#include "telephony/cellhelpers/heartbeat.h"
#include "telephony/cellhelpers/helper_server_utils.h"
#include "telephony/cellhelpers/http_downloader.h"

namespace telephony {

using platform::Value;
using platform::log::kPriorityNotice;

namespace {

constexpr uint32_t kReadOrder[] = {kLasdGsm, kLasdUmts, kLasdCdma, kLasdLte, kLasdScdma};
constexpr uint32_t kInstallOrder[] = {kLasdGsm, kLasdUmts, kLasdCdma, kLasdLte, kLasdScdma};

template <class... A>
void note(std::string_view format, const A &...args) {
    platform::log::syslog(kPriorityNotice, format, args...);
}

std::string updateServer() {
    Value v = platform::prefs::copyValue(kHeartbeatSettingsDomain, kLasdServerKey);
    std::string server = v.isString() && !v.stringValue().empty() ? v.stringValue() : kLasdDefaultServer;
    while (!server.empty() && server.back() == '/') server.pop_back();
    return server;
}

const Value *dictionaryEntry(const Value &list, const char *name) {
    const Value *entry = list.isDictionary() ? list.get(name) : nullptr;
    return entry && entry->isDictionary() ? entry : nullptr;
}

std::optional<std::string> stringEntry(const Value *dictionary, const char *key) {
    if (!dictionary || !dictionary->isDictionary()) return std::nullopt;
    const Value *v = dictionary->get(key);
    if (!v || !v->isString()) return std::nullopt;
    return v->stringValue();
}

}  // namespace

const char *LasdTechnologyName(uint32_t bit) {
    switch (bit) {
    case kLasdUmts: return "umts";
    case kLasdCdma: return "cdma";
    case kLasdLte: return "lte";
    case kLasdGsm: return "gsm";
    case kLasdScdma: return "scdma";
    default: return "unknown";
    }
}

int CompareVersionStrings(const std::string &a, const std::string &b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const unsigned char ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[j]);
        if (std::isdigit(ca) && std::isdigit(cb)) {
            size_t ei = i, ej = j;
            while (ei < a.size() && std::isdigit(static_cast<unsigned char>(a[ei]))) ++ei;
            while (ej < b.size() && std::isdigit(static_cast<unsigned char>(b[ej]))) ++ej;
            // By value: leading zeros do not count, then length, then digits.
            size_t si = i, sj = j;
            while (si + 1 < ei && a[si] == '0') ++si;
            while (sj + 1 < ej && b[sj] == '0') ++sj;
            if (ei - si != ej - sj) return ei - si < ej - sj ? -1 : 1;
            if (int c = a.compare(si, ei - si, b, sj, ej - sj); c != 0) return c < 0 ? -1 : 1;
            i = ei;
            j = ej;
            continue;
        }
        const int la = std::tolower(ca), lb = std::tolower(cb);
        if (la != lb) return la < lb ? -1 : 1;
        ++i;
        ++j;
    }
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    return 0;
}

std::optional<std::string> LasdFileNameForURL(const std::string &url) {
    const size_t slash = url.find_last_of('/');
    if (slash == std::string::npos) return std::nullopt;
    std::string name = url.substr(slash + 1);
    if (size_t gz = name.find(".gz"); gz != std::string::npos) name = name.substr(0, gz);
    if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string::npos) return std::nullopt;
    return name;
}

std::shared_ptr<LASDUpdater> LASDUpdater::shared() {
    static auto *updater = new std::shared_ptr<LASDUpdater>(std::make_shared<LASDUpdater>());
    return *updater;
}

LASDUpdater::LASDUpdater() : queue_(platform::dispatch::Queue::createSerial("LASDUpdater")) {}

void LASDUpdater::checkForUpdates(uint32_t mask, CellHelperServer *server, uint32_t token) {
    auto self = shared_from_this();
    queue_->async([self, mask, server, token] {
        self->check(mask, server);
        if (token && server) CellHelperServerReleaseKeepAlive(server, token);
    });
}

void LASDUpdater::waitForChecks() {
    queue_->sync([] {});
}

void LASDUpdater::check(uint32_t mask, CellHelperServer *server) {
    note("Reading local resource %s\n", kLasdDomain);
    platform::prefs::synchronize(kLasdDomain);
    for (uint32_t bit : kReadOrder) {
        if (!(mask & bit)) continue;
        Value local = platform::prefs::copyValue(kLasdDomain, LasdTechnologyName(bit));
        versions_[bit] = local.isNull() ? std::nullopt : std::optional<Value>(local);
    }
    const std::string address = updateServer() + kLasdVersionListPath;
    HttpDownloader downloader;
    if (!HttpDownloaderFetch(downloader, address, false)) {
        note("Could not fetch data from source %s\n", address);
        notify(kLasdUpdateFailed, nullptr);
        return;
    }
    uint32_t result = 0;
    std::optional<Value> list = platform::plist::parse(downloader.body());
    if (!list || !list->isDictionary()) {
        note("Could not create version dictionary from downloaded plist!\n");
    } else {
        for (auto &[bit, local] : versions_) {
            if (!(mask & bit) || !updateRequired(bit, *list)) continue;
            if (const Value *entry = dictionaryEntry(*list, LasdTechnologyName(bit))) {
                local = *entry;
                result |= bit;
            }
        }
    }
    if (result == 0) {
        note("No update required for any databases\n");
        notify(kLasdNoUpdateRequired, nullptr);
        return;
    }
    for (uint32_t bit : kInstallOrder) {
        if (!(result & bit)) continue;
        const uint32_t token = server ? CellHelperServerAcquireKeepAlive(server) : 0;
        install(bit);
        if (token) CellHelperServerReleaseKeepAlive(server, token);
    }
}

bool LASDUpdater::updateRequired(uint32_t bit, const Value &serverList) {
    const char *name = LasdTechnologyName(bit);
    const Value *entry = dictionaryEntry(serverList, name);
    if (!entry) {
        note("%s db is not present locally, update required\n", name);
        return true;
    }
    const std::optional<std::string> s = stringEntry(entry, "Version");
    const auto it = versions_.find(bit);
    const std::optional<std::string> l =
        it != versions_.end() && it->second ? stringEntry(&*it->second, "Version") : std::nullopt;
    if (s && l && CompareVersionStrings(*s, *l) == 0) {
        note("%s version %s matches server version\n", name, *l);
        return false;
    }
    if (l)
        note("We have %s version %s, server has %s, update required\n", name, *l, s.value_or(""));
    else
        note("We have don't have a previously downloaded %s database, server has %s, update required\n", name,
             s.value_or(""));
    return true;
}

bool LASDUpdater::install(uint32_t bit) {
    const char *name = LasdTechnologyName(bit);
    const auto it = versions_.find(bit);
    if (it == versions_.end() || !it->second) {
        note("Could not find %s database URL", name);
        return false;
    }
    const std::optional<std::string> url = stringEntry(&*it->second, "ContentURL");
    if (!url || url->empty()) {
        note("URL for %s database is empty\n", name);
        return false;
    }
    auto fail = [&] {
        notify(kLasdUpdateFailed, nullptr);
        return false;
    };
    const std::string directory = platform::paths::resolve(kLasdDirectory);
    struct stat st;
    if (::stat(directory.c_str(), &st) != 0) {
        platform::paths::makeDirectories(platform::paths::resolve("/var/mobile/Library"));
        if (::mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) {
            note("Cannot create %s errno set to %s\n", directory, std::strerror(errno));
            return fail();
        }
    } else if (!S_ISDIR(st.st_mode)) {
        note("Cannot create %s errno set to %s\n", directory, std::strerror(EEXIST));
        return fail();
    }
    // The address comes from the server's list: only that server, over https.
    const std::string server = updateServer();
    if (server.rfind("https://", 0) != 0 || url->compare(0, server.size() + 1, server + "/") != 0) {
        note("cannot download file %s. Either Wifi is turned OFF or not Wifi attached\n", *url);
        return fail();
    }
    // Named before anything is fetched: a name that is no plain file fails.
    const std::optional<std::string> file = LasdFileNameForURL(*url);
    if (!file) return fail();
    HttpDownloader downloader;
    if (!HttpDownloaderFetch(downloader, *url, false)) {
        note("cannot download file %s. Either Wifi is turned OFF or not Wifi attached\n", *url);
        return fail();
    }
    const std::string finalPath = directory + "/" + *file;
    const std::string temporary = finalPath + ".tmp";
    note("uncompressing to %s\n", temporary);
    if (!HttpDownloaderDecompressToFile(downloader, temporary)) {
        note("Failed to commit the data to file for %s\n", temporary);
        return fail();
    }
    // Renamed over the old one, never unlinked first: a kill in between
    // would leave no database at all. The old one is gone once the rename is.
    const bool replacing = ::lstat(finalPath.c_str(), &st) == 0;
    note("Moving %s to %s\n", temporary, finalPath);
    if (::rename(temporary.c_str(), finalPath.c_str()) != 0) {
        const int e = errno;
        // A folder under the name stands in the way as before.
        if (replacing && (e == EISDIR || e == ENOTEMPTY || e == EEXIST))
            note("Failed to remove the previous download at location %s\n", finalPath);
        else
            note("Could not rename %s to %s: %s\n", temporary, finalPath, std::strerror(e));
        ::unlink(temporary.c_str());
        return fail();
    }
    if (replacing) note("Removed old database %s\n", finalPath);
    if (!platform::prefs::setValue(kLasdDomain, name, *it->second) || !platform::prefs::synchronize(kLasdDomain))
        return fail();
    note("Downloaded %s database version %s successfully\n", name,
         stringEntry(&*it->second, "Version").value_or(""));
    notify(kLasdUpdateAvailable, name);
    return true;
}

void LASDUpdater::notify(const char *notification, const char *technology) {
    if (::access(platform::ipc::serviceSocketPath(kLasdMessagePort).c_str(), F_OK) != 0) return;
    Value message = Value::dictionary();
    message.set("Notification", Value(notification));
    if (technology) message.set("DBType", Value(technology));
    std::optional<platform::Bytes> plist = platform::plist::serialize(message, platform::plist::Format::Binary);
    if (!plist) return;
    // One-way, message id 0: the port answers nothing. The connection is
    // kept, so notifications arrive in their order.
    const Value request(Value::Dictionary{{"msgid", Value(int64_t{0})}, {"data", Value(std::move(*plist))}});
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!port_) {
            port_ = platform::ipc::Connection::createForService(kLasdMessagePort, nullptr);
            if (!port_) return;
            port_->setEventHandler([](const Value &) {});
            port_->activate();
        }
        if (port_->send(request)) return;
        port_->cancel();
        port_.reset();
    }
}

}  // namespace telephony
