// The second service's asset query (kind 2, augmented, two attribute
// queries) over a 2,000-entry catalog and 200 installed assets, asked
// through the command handler over IPC, against an IPC echo service that
// answers the same reply, in the same run.
//
// query_over_raw: the query's time over the echo's (goal: at most 4).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "platform/archive/value_objects.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/listener.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "software/assets/asset_identifier.h"
#include "software/assets/v2/asset_query.h"
#include "software/assets/v2/control_manager.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace ipc = platform::ipc;
using platform::Value;
using Clock = std::chrono::steady_clock;

// Compares an asset query answered by the control manager over IPC with an echo service that sends
// back a ready-made reply of the same content. The rig writes the catalog and the installed
// assets, computes the reply once in-process, and then opens a listener and a client for each
// service. Every measurement goes through ask, which sends the same request and blocks for the
// reply, so the difference between the two is the work of answering. The last case alternates the
// services and reports the ratio of their summed seconds.
constexpr const char *kType = "com.ovrin.FetchAsset.Font";

struct QueryRig {
    corvel::testing::TempRoot root;
    std::shared_ptr<software::ControlManager> control;
    std::shared_ptr<ipc::Listener> listener, echo;
    std::shared_ptr<ipc::Connection> daemon, raw;
    Value request;
    Value reply;  // what the echo answers

    QueryRig() {
        platform::log::setStderrEnabled(false);
        Value::Array assets;
        // Every entry has the kind and version that the request asks for, so the two attribute
        // queries rule none of them out.
        for (int i = 0; i < 2000; ++i) {
            Value entry(Value::Dictionary{{"Name", Value("font" + std::to_string(i))},
                                          {"Kind", Value("typeface")},
                                          {"Version", Value(int64_t(3))},
                                          {"_DownloadSize", Value(int64_t(1000 + i))}});
            // The first 200 also count as installed: each gets an Info.plist in the folder named
            // by its identifier. That identifier is made from the same entry that is written into
            // the file and the catalog.
            if (i < 200) {
                const std::string id = *software::_FetchAssetCreateIdentifier(kType, entry);
                const std::string info = root.resolve(
                    software::assetBundleURLInDirectory(software::kFetchAssetV2Path, kType, id) + "/Info.plist");
                fs::create_directories(fs::path(info).parent_path());
                platform::plist::writeFileAtomically(info, Value(Value::Dictionary{{"FetchAssetProperties", entry}}),
                                                     platform::plist::Format::Binary);
            }
            assets.push_back(std::move(entry));
        }
        // The catalog has to be on disk before the reply is computed below, because the query is
        // answered from it.
        platform::plist::writeFileAtomically(
            root.resolve(software::catalogPathForAssetType(kType)),
            Value(Value::Dictionary{{"Assets", Value(std::move(assets))}, {"lastTimeChecked", Value(Value::Date{1})}}),
            platform::plist::Format::Xml);
        auto query = [](const char *key, const char *value) {
            return Value(Value::Dictionary{{"queryKey", Value(key)}, {"queryValue", Value(value)}});
        };
        // The attribute queries travel as one archived value inside the request, not as a plain
        // array.
        request = Value(Value::Dictionary{
            {"messageAction", Value(uint64_t(1))},
            {"clientName", Value("bench")},
            {"AssetType", Value(kType)},
            {"returnAssetTypes", Value(uint64_t(2))},
            {"AugmentQueryResultsState", Value(true)},
            {"QueryParams", Value(*platform::archive::archiveValue(
                                Value(Value::Array{query("Kind", "typeface"), query("Version", "3")})))}});

        // No download manager is given, as the rig sends nothing but queries.
        control = software::ControlManager::initWithDownloadManager(nullptr);
        auto connections = platform::dispatch::Queue::createSerial("bench.v2.connections");
        listener = ipc::Listener::create("com.ovrin.catalogfetchd.v2", connections);
        // The rig owns the control manager. The handler holds it weakly, so the listener does not
        // keep it alive, and a connection that comes after its end is ignored.
        std::weak_ptr<software::ControlManager> weak = control;
        listener->setEventHandler([weak, connections](const ipc::ListenerEvent &e) {
            if (auto c = weak.lock(); c && e.peer) c->handleClientConnectionOn(e.peer, connections);
        });
        listener->activate();
        // Calls the query function directly, without IPC, to get the result and data that the echo
        // will return.
        auto answer = software::answerAssetQuery(request);
        reply = Value(Value::Dictionary{{"Result", Value(answer.result)}, {"xmlData", Value(*answer.xmlData)}});
        auto echoQueue = platform::dispatch::Queue::createSerial("bench.echo");
        echo = ipc::Listener::create("com.ovrin.bench.echo", echoQueue);
        const Value canned = reply;
        echo->setEventHandler([echoQueue, canned](const ipc::ListenerEvent &e) {
            if (!e.peer) return;
            // The connection stores this handler, so a strong reference to itself in it would form
            // a cycle and the connection would never be freed.
            std::weak_ptr<ipc::Connection> peer = e.peer;
            e.peer->setEventHandler([peer, canned](const Value &m) {
                auto p = peer.lock();
                // A null reply means there is nothing to answer, and the message is dropped.
                // Otherwise the ready-made fields are added to the reply object, which ties the
                // answer to its request.
                Value r = ipc::createReply(m);
                if (!p || r.isNull()) return;
                for (const auto &[k, v] : *canned.asDictionary()) r.set(k, v);
                p->send(r);
            });
            e.peer->activate();
        });
        echo->activate();
        // The clients are made after both listeners are active, so the services are there to
        // connect to.
        daemon = client("com.ovrin.catalogfetchd.v2");
        raw = client("com.ovrin.bench.echo");
        // Connected now, while this root's runtime folder is the process's.
        ask(daemon);
        ask(raw);
    }
    // The event handler is empty because replies come back as the result of the synchronous send.
    static std::shared_ptr<ipc::Connection> client(const char *service) {
        auto c = ipc::Connection::createForService(service, nullptr);
        c->setEventHandler([](const Value &) {});
        c->activate();
        return c;
    }
    // Seconds for one request and its reply.
    double ask(const std::shared_ptr<ipc::Connection> &c) {
        // Set again for each request, overwriting any other root the process was given in between,
        // and before the clock starts.
        setenv("CORVEL_ROOT", root.path().c_str(), 1);
        const auto start = Clock::now();
        const Value r = c->sendWithReplySync(request, std::chrono::seconds(60));
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        // A reply without data gives -1, which cannot be mistaken for a time, since a steady clock
        // does not run backwards. The two single cases test for a negative value and report an
        // error.
        if (!r.get("xmlData")) return -1;
        return seconds;
    }
};

// Made once and never deleted, so its listeners and connections last through all the cases.
QueryRig &rig() {
    static QueryRig *r = new QueryRig;
    return *r;
}

void BM_QueryThroughTheService(benchmark::State &state) {
    rig();  // made before the timing
    for (auto _ : state)
        if (rig().ask(rig().daemon) < 0) state.SkipWithError("the query failed");
}

void BM_raw_IPCEchoOfTheReply(benchmark::State &state) {
    // The first call may have to build the whole rig, so it is made ahead of the timed loop.
    rig();
    for (auto _ : state)
        if (rig().ask(rig().raw) < 0) state.SkipWithError("the echo failed");
}

// Both in turn, so the ratio sees the same machine at the same moment.
void BM_QueryOverRaw(benchmark::State &state) {
    double query = 0, raw = 0;
    rig();
    for (auto _ : state) {
        raw += rig().ask(rig().raw);
        query += rig().ask(rig().daemon);
    }
    // Ten rounds adding up to 0.10 s for the echo and 0.30 s for the query give 3.
    state.counters["query_over_raw"] = raw > 0 ? query / raw : 0;
}

BENCHMARK(BM_QueryThroughTheService)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_raw_IPCEchoOfTheReply)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueryOverRaw)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
