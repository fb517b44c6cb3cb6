// A URL cache client for the end-to-end test, as a process of its own: it
// names its cache folder to webcached with an extension token, runs the
// steps it is given in order, printing one line per answer, reads its own
// "Cache.db" with SQLite, and prints "done" at the end.
//
//   webcached_test_client <folder> <step> …
//
// Steps: create <limit>, write <key> <body bytes>, write-many <count> <body
// bytes> <key prefix>, rows <n> (waits until the database holds n entries),
// rows-below <n> (waits for fewer),
// count, files <n> (waits until told of n bodies in files), delete <key>, mark, delete-since-mark, delete-hosts <host>, delete-all,
// hosts, partitions, usage, usage-below <bytes> (waits for it).

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "network/urlcache/cache_service.h"
#include "platform/archive/value_objects.h"
#include "platform/sandbox/sandbox.h"

using namespace std::chrono_literals;
using platform::Value;
using platform::runtime::Id;
using platform::runtime::QFString;

namespace {

// Counts what the service tells of bodies gone to files.
class BodyFileCounter : public platform::runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(BodyFileCounter, platform::runtime::QFObject)
    void notifyCachedURLResponseBecameFileBackedFilePathForUUID(Id, Id, Id) { ++count; }
    void notifyCacheClientOfTimeRelativeResponses(Id) {}
    std::atomic<int> count{0};
};

}  // namespace

PLATFORM_RUNTIME_REGISTER(BodyFileCounter) {
    c.method<&BodyFileCounter::notifyCachedURLResponseBecameFileBackedFilePathForUUID>(
        "notifyCachedURLResponseBecameFileBacked:filePath:forUUID:");
    c.method<&BodyFileCounter::notifyCacheClientOfTimeRelativeResponses>("notifyCacheClientOfTimeRelativeResponses:");
}

namespace {

Id str(const std::string &s) { return std::make_shared<QFString>(s); }

std::string folder;
std::shared_ptr<platform::proxy::Connection> connection;

void print(const std::string &line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

template <class F>
bool poll(F condition, std::chrono::seconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

int64_t rows() {
    sqlite3 *db = nullptr;
    int64_t n = -1;
    const std::string file = folder + "/Cache.db";
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt *st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT count(*) FROM cfurl_cache_response", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            n = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return n;
}

std::vector<Id> ask(const char *sel, std::vector<Id> args = {}) {
    struct Answer {
        std::mutex mutex;
        std::condition_variable came;
        std::optional<std::vector<Id>> results;
    };
    auto answer = std::make_shared<Answer>();
    connection->remoteObjectProxy()->callWithReply(
        platform::runtime::selector(sel), std::move(args),
        [answer](const std::vector<Id> &results, const std::optional<platform::Error> &) {
            std::lock_guard lock(answer->mutex);
            answer->results = results;
            answer->came.notify_all();
        });
    std::unique_lock lock(answer->mutex);
    answer->came.wait_for(lock, 60s, [&] { return answer->results.has_value(); });
    return answer->results.value_or(std::vector<Id>{});
}

void call(const char *sel, std::vector<Id> args = {}) {
    connection->remoteObjectProxy()->call(platform::runtime::selector(sel), std::move(args));
}

std::string names(const std::vector<Id> &r) {
    if (r.empty() || !r[0]) return "none";
    auto v = platform::archive::valueFromObject(r[0]);
    std::string out = "[";
    if (v && v->asArray())
        for (const auto &e : *v->asArray()) out += (out.size() > 1 ? "," : "") + e.stringValue();
    return out + "]";
}

int32_t usage() {
    auto r = ask("currentDiskUsageWithCompletionHandler:");
    return r.empty() ? -1 : platform::proxy::unbox<int32_t>(r[0]).value_or(-1);
}

Value response(size_t body, const std::string &partition = {}) {
    Value dict = Value::dictionary();
    dict.set("CC1", int64_t(7));
    dict.set("CC7", int64_t(3));
    dict.set("CC8", Value(platform::Bytes{1, 2, 3}));
    dict.set("CC5", Value(platform::Bytes(body, 'b')));
    dict.set("CC6", int64_t(body));
    if (!partition.empty()) dict.set("CC13", partition);
    return dict;
}

void write(const std::string &key, size_t body) {
    call("addCachedResponseWithDictionary:key:", {platform::archive::objectFromValue(response(body)), str(key)});
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) return 2;
    folder = argv[1];
    connection = platform::proxy::Connection::createWithServiceName(network::kNetworkStorageCacheServiceName);
    if (!connection) return 1;
    connection->setRemoteObjectInterface(network::networkStorageNBXInterface());
    connection->setExportedInterface(network::storageCacheClientInterface());
    auto counter = std::make_shared<BodyFileCounter>();
    connection->setExportedObject(counter);
    connection->resume();
    std::vector<std::string> steps(argv + 2, argv + argc);
    double mark = 0;
    for (size_t i = 0; i < steps.size(); ++i) {
        const std::string &step = steps[i];
        auto next = [&]() -> std::string { return i + 1 < steps.size() ? steps[++i] : std::string(); };
        if (step == "create") {
            const int32_t limit = std::atoi(next().c_str());
            const std::string token = platform::sandbox::issueFileReadExtension("com.ovrin.webcached.test", folder);
            connection->remoteObjectProxy()->send(
                platform::runtime::selector("createStorageTaskManagerForPath:maxSize:extension:"), str(folder), limit,
                Id(std::make_shared<platform::runtime::QFData>(platform::Bytes(token.begin(), token.end()))));
        } else if (step == "write") {
            const std::string key = next();
            write(key, std::strtoul(next().c_str(), nullptr, 10));
        } else if (step == "write-many") {
            const int n = std::atoi(next().c_str());
            const size_t body = std::strtoul(next().c_str(), nullptr, 10);
            const std::string prefix = next();
            // A round trip now and then: the connection's flow control holds
            // off reading both ways while each side has much unread by the
            // other, and every large body is answered with a notice.
            size_t unanswered = 0;
            for (int k = 0; k < n; ++k) {
                write(prefix + std::to_string(k), body);
                if ((unanswered += body) >= 128 * 1024) usage(), unanswered = 0;
            }
        } else if (step == "rows") {
            const int64_t want = std::atoll(next().c_str());
            const bool ok = poll([&] { return rows() == want; });
            print(ok ? "rows " + std::to_string(want) : "rows " + std::to_string(rows()) + " (timed out)");
        } else if (step == "rows-below") {
            const int64_t limit = std::atoll(next().c_str());
            int64_t n = -1;
            const bool ok = poll([&] { return (n = rows()) >= 0 && n < limit; });
            print((ok ? "rows below " : "rows not below ") + std::to_string(limit));
        } else if (step == "count") {
            print("rows " + std::to_string(rows()));
        } else if (step == "files") {
            // Waits until the service told of that many bodies in files.
            const int want = std::atoi(next().c_str());
            const bool ok = poll([&] { return counter->count >= want; });
            print((ok ? "files " : "files (timed out) ") + std::to_string(counter->count.load()));
        } else if (step == "delete") {
            auto r = ask("deleteResponseForRequestWithKey:completionHandler:", {str(next())});
            const auto deleted = r.empty() ? std::nullopt : platform::proxy::unbox<bool>(r[0]);
            print(std::string("delete ") + (!deleted ? "none" : *deleted ? "YES" : "NO"));
        } else if (step == "mark") {
            // A mark in a second of its own: entries of later seconds are newer.
            // The wait reads the clock the mark came from: time() is the coarse
            // clock, which can still show the second before the mark's.
            mark = platform::Value::Date::now().secondsSinceReference;
            const double next = std::floor(mark) + 1;
            poll([&] { return platform::Value::Date::now().secondsSinceReference >= next; });
        } else if (step == "delete-since-mark") {
            call("deleteResponsesSinceDate:", {std::make_shared<platform::runtime::QFDate>(mark)});
        } else if (step == "delete-hosts") {
            call("deleteAllHostNames:forOptionalPartition:",
                 {platform::archive::objectFromValue(Value(Value::Array{Value(next())})), Id()});
        } else if (step == "delete-all") {
            call("deleteAllResponses");
        } else if (step == "hosts") {
            print("hosts " + names(ask("copyAllHostNamesForOptionalPartition:completionHandler:", {Id()})));
        } else if (step == "partitions") {
            print("partitions " + names(ask("copyAllPartitionNamesWithCompletionHandler:")));
        } else if (step == "usage") {
            print("usage " + std::to_string(usage()));
        } else if (step == "usage-below") {
            const int32_t limit = std::atoi(next().c_str());
            int32_t last = -1;
            const bool ok = poll([&] { return (last = usage()) >= 0 && last < limit; });
            print((ok ? "usage below " : "usage not below ") + std::to_string(limit) + " " + std::to_string(last));
        } else {
            print("unknown step " + step);
            return 2;
        }
    }
    print("done");
    connection->invalidate();
    return 0;
}
