// Applying a received session of 100 access updates from the phone (each
// change decoded from its archive, then stored through the controller's
// update step, which checks it against the installed wrist apps) against
// 100 direct SQLite inserts of the same rows into the same database, in the
// same run. The apply case reports apply_over_insert, its time per session
// over the inserts'.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bench/support/timed_loop.h"
#include "platform/appregistry/app_registry.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "system/consent/database.h"
#include "system/consent/service_table.h"
#include "system/consent/sync_actions.h"
#include "system/consent/sync_controller.h"
#include "system/consent/sync_database.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace reg = platform::appregistry;
namespace csync = platform::companionsync;
using platform::Value;

constexpr int kApps = 10, kServicesPerApp = 10;  // 100 rows

struct Row {
    std::string service, client;
};

struct Rig {
    corvel::testing::TempRoot root;
    std::shared_ptr<reg::AppRegistryServer> registry;
    std::shared_ptr<sys::CNSDSyncController> controller;
    std::vector<Row> rows;
    std::vector<platform::Bytes> archives;
    sqlite3 *raw = nullptr;
    bool ready = false;

    bool writePlist(const std::string &deviceFolder, Value::Dictionary info) {
        const std::string folder = platform::paths::resolve(deviceFolder);
        fs::create_directories(folder);
        return platform::plist::writeFileAtomically(folder + "/Info.plist", Value(std::move(info)),
                                                    platform::plist::Format::Xml);
    }

    Rig() {
        platform::log::setStderrEnabled(false);
        ::setenv("HOME", (root.path() + "/var/mobile").c_str(), 1);
        const std::string self = fs::canonical("/proc/self/exe").string();
        if (!corvel::testing::writeEntitlementPolicy(root, {{self, {{reg::kInstallEntitlement, Value(true)}}}})) return;
        auto listener = platform::ipc::Listener::create(reg::kServiceName,
                                                        platform::dispatch::Queue::createSerial("bench.registry"));
        registry = listener ? reg::AppRegistryServer::createWithListener(listener) : nullptr;
        if (!registry) return;
        // Wrist apps, each with its plug-in of the wrist-app extension point.
        for (int i = 0; i < kApps; ++i) {
            const std::string id = "com.example.wrist" + std::to_string(i);
            const std::string app = "/Applications/Wrist" + std::to_string(i) + ".app";
            const std::string ext = app + "/PlugIns/Ext.appex";
            Value::Dictionary extension{{"QFExtensionPointIdentifier", sys::kBandkitExtensionPoint},
                                        {"QFExtensionAttributes", Value::Dictionary{{sys::kBandkitAppBundleIdentifierKey, id}}}};
            if (!writePlist(app, {{"CFBundleIdentifier", id}}) ||
                !writePlist(ext, {{"CFBundleIdentifier", id + ".ext"}, {"QFExtension", Value(std::move(extension))}}))
                return;
            reg::ApplicationRecord a{id, "Wrist", {}, {}};
            a.bundleFolder = app;
            reg::ApplicationRecord e{id + ".ext", "Ext", {}, {}};
            e.kind = reg::kKindExtension;
            e.containingAppIdentifier = id;
            e.bundleFolder = ext;
            if (!reg::installApplication(a) || !reg::installApplication(e)) return;
        }
        // A controller whose engine stays down: only its update step runs.
        sys::CNSDSyncController::Environment env;
        env.unlockedSinceBoot = [] { return -1; };
        env.makeService = [](platform::Error *) { return std::shared_ptr<csync::SYService>(); };
        env.activeDevice = [] { return std::pair<std::string, std::string>(); };
        controller = sys::CNSDSyncController::initWithAsyncSyncEngineInitialization(env);
        if (!controller) return;
        controller->drain();
        std::vector<std::string> services;
        for (const auto &name : sys::service_names())
            if (name != sys::kCNSServiceAll && services.size() < kServicesPerApp) services.push_back(name);
        if (services.size() < kServicesPerApp) return;
        for (int i = 0; i < kApps; ++i)
            for (const auto &service : services) {
                Row row{service, "com.example.wrist" + std::to_string(i)};
                auto change = std::make_shared<sys::CNSDSyncUpdateAccessAction>(row.service, "com.example.phone",
                                                                                row.client, 0);
                change->setUpdateAccessActionStatus(sys::kCNSDSyncAccessStatusAllow);
                auto bytes = sys::sync_data_from_change(change);
                if (!bytes) return;
                archives.push_back(std::move(*bytes));
                rows.push_back(std::move(row));
            }
        if (sys::db_statement("DELETE FROM access")) return;
        if (sqlite3_open_v2(sys::database_path().c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return;
        sqlite3_busy_timeout(raw, 5000);
        ready = true;
    }
    ~Rig() {
        if (raw) sqlite3_close(raw);
        if (registry) registry->cancel();
    }

    bool clear() { return sqlite3_exec(raw, "DELETE FROM access", nullptr, nullptr, nullptr) == SQLITE_OK; }
    int64_t stored() {
        int64_t n = -1;
        sys::db_statement("SELECT count(*) FROM access WHERE allowed = 1", nullptr,
                          [&](sqlite3_stmt *s) { n = sqlite3_column_int64(s, 0); });
        return n;
    }
    bool insertAll() {
        if (!clear()) return false;
        for (const Row &row : rows) {
            sqlite3_stmt *s = nullptr;
            if (sqlite3_prepare_v2(raw,
                                   "INSERT OR REPLACE INTO access (service, client, client_type, allowed, prompt_count, "
                                   "csreq, policy_id) VALUES (?1, ?2, 0, 1, 1, NULL, NULL)",
                                   -1, &s, nullptr) != SQLITE_OK)
                return false;
            sqlite3_bind_text(s, 1, row.service.c_str(), -1, SQLITE_STATIC);
            sqlite3_bind_text(s, 2, row.client.c_str(), -1, SQLITE_STATIC);
            const bool done = sqlite3_step(s) == SQLITE_DONE;
            sqlite3_finalize(s);
            if (!done) return false;
        }
        return true;
    }
    bool applySession() {
        if (!clear()) return false;
        std::vector<std::shared_ptr<csync::SYChange>> changes;
        for (const auto &bytes : archives) changes.push_back(sys::sync_change_from_data(bytes, csync::SYChangeTypeUpdate));
        return !controller->applyReceivedChanges(changes);
    }
};

using Run = corvel::bench::RigRun<Rig>;

void BM_raw_InsertTheRows(benchmark::State &state) {
    Rig *r = Run::rig(state);
    if (!r) return;
    Run::baseline(state, [r] { return r->insertAll(); }, "an insert failed");
}

void BM_ApplyReceivedSession(benchmark::State &state) {
    Rig *r = Run::rig(state);
    if (!r) return;
    auto seconds = corvel::bench::secondsPerIteration(state, [r] { return r->applySession(); }, "a change was refused");
    if (r->stored() != static_cast<int64_t>(r->rows.size())) return state.SkipWithError("the rows are not stored");
    Run::ratio(state, "apply_over_insert", seconds);
}

}  // namespace

BENCHMARK(BM_raw_InsertTheRows)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApplyReceivedSession)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv) { return Run::main(argc, argv); }
