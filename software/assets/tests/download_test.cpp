#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/ipc/error_event.h"
#include "platform/ipc/listener.h"
#include "software/assets/asset_download.h"
#include "software/assets/connection_manager.h"
#include "software/assets/request_dispatch.h"
#include "software/assets/tests/assets_fixture.h"

namespace software {
namespace {

using platform::Value;
using testing::AssetsTest;
using testing::dict;
using corvel::testing::waitUntil;
namespace ipc = platform::ipc;

const std::string kType = "com.ovrin.FetchAsset.ZareziraRirude";

// A back end that records what it was asked and moves bytes when told.
struct ScriptedBackEnd : ASDownloadDelegate {
    std::mutex mutex;
    std::vector<std::string> starts;  // the state each start was given ("-" for none)
    void startDownloadWithOptionsInState(const std::shared_ptr<ASDownload> &, const Value &,
                                         const std::string *state) override {
        std::lock_guard lock(mutex);
        starts.push_back(state ? *state : "-");
    }
    std::vector<std::string> seen() {
        std::lock_guard lock(mutex);
        return starts;
    }
};

struct Calls {
    std::mutex mutex;
    std::vector<std::string> operations;
    std::vector<int64_t> errors;
    bool ended = false;
    ASDownloadProgressHandler handler() {
        return [this](const std::string *op, const Value *, bool observing, float, const Error *error) {
            std::lock_guard lock(mutex);
            if (op) operations.push_back(*op);
            if (error) errors.push_back(error->code());
            if (!observing) ended = true;
        };
    }
    bool hasEnded() {
        std::lock_guard lock(mutex);
        return ended;
    }
};

class DownloadTest : public AssetsTest {
  protected:
    void SetUp() override {
        AssetsTest::SetUp();
        backEnd_ = std::make_shared<ScriptedBackEnd>();
    }
    FetchAssetRef entry(const std::string &name, Value extra = Value::dictionary(), bool install = false) {
        Value e = dict({{"Name", Value(name)}, {"__RemoteURL", Value("https://assets.invalid/" + name + ".zip")},
                        {"_DownloadSize", Value(10)}, {"_UnarchivedSize", Value(10)}});
        for (const auto &[k, v] : *extra.asDictionary()) e.set(k, v);
        if (install) EXPECT_TRUE(repo_->writeAssetIntoInstalledAssetMetadataAssetType(e, kType));
        else catalogEntries_.push_back(e);
        catalog(kType, catalogEntries_);
        return FetchAssetCreateForType(Value(kType), dict({{"Name", Value(name)}}));
    }
    std::string state(const std::string &name) {
        auto v = repo_->attributeForKeyOnAssetOfAssetType("__DownloadState", dict({{"Name", Value(name)}}), kType);
        return v ? v->stringValue() : "";
    }
    std::shared_ptr<ScriptedBackEnd> backEnd_;
    Value::Array catalogEntries_;
};

TEST_F(DownloadTest, EachStoredStateStartsAsItsTableSays) {
    struct Row {
        std::string name;
        Value stored;
        const char *priority;
        std::string endState;
        std::vector<std::string> starts;
        std::vector<int64_t> errors;
        bool ends;
    } rows[] = {
        {"fresh", Value::dictionary(), nullptr, "Downloading", {"-"}, {}, false},
        {"later", Value::dictionary(), "DownloadPriorityBackground", "Backgrounded", {}, {}, false},
        {"queued", dict({{"__DownloadState", Value("Queued")}, {"__DownloadRetryInterval", Value(5)}}), nullptr,
         "Downloading", {"-"}, {}, false},
        {"deferred", dict({{"__DownloadState", Value("Backgrounded")}}), nullptr, "Backgrounded", {"Backgrounded"}, {}, false},
        {"paused", dict({{"__DownloadState", Value("Paused")}, {"__PausedOperation", Value("Downloading")}}), nullptr,
         "Paused", {"Paused"}, {}, false},
        {"lost", dict({{"__DownloadState", Value("Paused")}, {"__PausedOperation", Value("Sleeping")}}), nullptr,
         "Paused", {}, {8}, true},
        {"done", dict({{"__DownloadState", Value("Downloaded")}}), nullptr, "Downloaded", {}, {}, true},
        {"local", dict({{"__RemoteURL", Value("file:///etc/passwd")}}), nullptr, "Downloading", {}, {10}, true},
    };
    for (auto &row : rows) {
        backEnd_ = std::make_shared<ScriptedBackEnd>();
        const bool install = row.stored.size() > 0 && row.name != "local";
        auto asset = entry(row.name, row.stored, install);
        Value options = Value::dictionary();
        if (row.priority) options.set("DownloadOptionPriority", row.priority);
        auto download = ASDownload::downloadWithAssetDownloadOptionsDownloadDelegateAssetRepository(asset, options, backEnd_, repo_);
        ASSERT_TRUE(download);
        Calls calls;
        download->startDownload(calls.handler());
        download->queue()->sync([] {});
        EXPECT_EQ(state(row.name), row.endState) << row.name;
        EXPECT_EQ(backEnd_->seen(), row.starts) << row.name;
        std::unique_lock lock(calls.mutex);
        EXPECT_EQ(calls.errors, row.errors) << row.name;
        EXPECT_EQ(calls.ended, row.ends) << row.name;
        if (row.name == "queued") {
            auto retry = repo_->attributeForKeyOnAssetOfAssetType("__DownloadRetryInterval", dict({{"Name", Value("queued")}}), kType);
            EXPECT_FALSE(retry) << "the retry interval is cleared";
        }
        if (row.name == "done") {
            EXPECT_EQ(calls.operations, (std::vector<std::string>{"OperationCompleted"}));
        }
        lock.unlock();
        // The registry is the process's: leave nothing in it for the next case.
        download->queue()->sync([&] { download->stopObservingDownload(); });
    }
}

TEST_F(DownloadTest, ProgressIsReportedInHundredthsAndAnErrorNamesItsOperation) {
    auto download = ASDownload::downloadWithAssetDownloadDelegateAssetRepository(entry("p"), backEnd_, repo_);
    std::vector<float> reported;
    std::vector<std::string> errorOps;
    download->startDownload([&](const std::string *op, const Value *, bool, float p, const Error *e) {
        if (op) reported.push_back(p);
        if (e) errorOps.push_back(e->userInfo().count("Operation") ? e->userInfo().at("Operation").stringValue() : "");
    });
    download->queue()->sync([&] {
        download->fireProgressWithOperationProgressCallbackState("DownloadingAsset", 0.0f, nullptr);
        download->fireProgressWithOperationProgressCallbackState("DownloadingAsset", 0.005f, nullptr);
        download->fireProgressWithOperationProgressCallbackState("DownloadingAsset", 0.01f, nullptr);
        download->fireProgressWithOperationProgressCallbackState("DownloadingAsset", 0.005f, nullptr);
        download->fireProgressWithOperationProgressCallbackState("UnarchivingAsset", 1.5f, nullptr);
        download->fireProgressWithOperationProgressCallbackState("VerifyingAsset", 0.0f, nullptr);
        download->fireErrorInDomainErrorCodeUserInfo(kFetchAssetErrorDomain, 23, {});
    });
    EXPECT_EQ(reported, (std::vector<float>{0.0f, 0.01f, -1.0f, 0.0f}));
    EXPECT_EQ(errorOps, (std::vector<std::string>{"VerifyingAsset"}));
    download->queue()->sync([&] { download->stopObservingDownload(); });
}

// Two clients watch one download over the service's own messages.
TEST_F(DownloadTest, TwoObserversSeeTheWholeDownloadThenItsEnd) {
    const std::string service = "com.ovrin.test.assets.observers";
    std::vector<std::shared_ptr<ipc::Connection>> peers;
    std::mutex peersMutex;
    auto listener = ipc::Listener::create(service, nullptr);
    ASSERT_TRUE(listener);
    listener->setEventHandler([&](const ipc::ListenerEvent &event) {
        if (!event.peer) return;
        event.peer->setEventHandler([](const Value &) {});
        event.peer->activate();
        std::lock_guard lock(peersMutex);
        peers.push_back(event.peer);
    });
    listener->activate();

    struct Client {
        std::shared_ptr<ipc::Connection> connection;
        std::mutex mutex;
        std::vector<double> progress;
        int terminations = 0;
    };
    // Shared with the handlers, whose last event may come after the test.
    std::array<std::shared_ptr<Client>, 2> clients = {std::make_shared<Client>(), std::make_shared<Client>()};
    for (auto &client : clients) {
        Client &c = *client;
        c.connection = ipc::Connection::createForService(service, nullptr);
        c.connection->setEventHandler([client](const Value &m) {
            Client &c = *client;
            std::lock_guard lock(c.mutex);
            const uint64_t kind = m.get("_IPC_TYPE") ? m.get("_IPC_TYPE")->uintValue() : 0;
            if (kind == 3) c.progress.push_back(m.get("Progress")->get("OperationProgress")->realValue());
            if (kind == 8) ++c.terminations;
        });
        c.connection->activate();
        c.connection->send(dict({{"hello", Value(true)}}));
    }
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(peersMutex);
        return peers.size() == 2;
    }));

    auto asset = entry("watched");
    const Value request = dict({{"_IPC_TYPE", Value(uint64_t(2))}});
    std::shared_ptr<ASConnectionManager> manager;
    for (auto &peer : peers)
        manager = ASConnectionManager::connectionManagerWithAssetReplyingToMessageOnConnectionMessageKind(asset, request, peer, 2);
    ASSERT_TRUE(manager);
    auto forward = [manager](const std::string *op, const Value *state, bool observing, float p, const Error *e) {
        if (op) manager->sendProgressMessageWithOperationProgressCallbackStateToClients(*op, p, state, 2);
        if (e) manager->sendErrorMessageWithErrorToClients(e, 2);
        if (!observing) manager->sendConnectionTerminationToClients(2);
    };
    auto download = ASDownload::downloadWithAssetDownloadDelegateAssetRepository(asset, backEnd_, repo_);
    download->startDownload(forward);
    ASSERT_TRUE(waitUntil([&] { return backEnd_->seen().size() == 1; }));

    // The back end moves the bytes in thousandths.
    for (int i = 0; i <= 1000; ++i)
        download->queue()->async([download, i] {
            download->fireProgressWithOperationProgressCallbackState("DownloadingAsset", float(i) / 1000.0f, nullptr);
        });
    download->queue()->sync([] {});
    // What the completion work leaves: the asset installed; a start then ends the observation.
    const Value done("Downloaded");
    ASSERT_TRUE(repo_->setAttributeForKeyOnAssetOfAssetType(&done, "__DownloadState", dict({{"Name", Value("watched")}}), kType));
    download->startDownload(nullptr);

    for (auto &client : clients) {
        Client &c = *client;
        ASSERT_TRUE(waitUntil([&] {
            std::lock_guard lock(c.mutex);
            return c.terminations == 1;
        }));
        std::lock_guard lock(c.mutex);
        // About a hundred steps (float sums round a few of them away).
        ASSERT_GE(c.progress.size(), 90u);
        ASSERT_LE(c.progress.size(), 103u);
        for (size_t i = 1; i + 1 < c.progress.size(); ++i) EXPECT_GE(c.progress[i] - c.progress[i - 1], 0.0099);
        EXPECT_DOUBLE_EQ(c.progress.back(), -1.0);  // OperationCompleted
        c.connection->cancel();
    }
    EXPECT_FALSE(ASConnectionManager::managerForIdentifier(*_FetchAssetCopyIdentifier(*asset)));
    listener->cancel();
}

// A manager that ends answers the requests that still wait for it.
TEST_F(DownloadTest, ATornDownManagerAnswersWhatWaits) {
    const std::string service = "com.ovrin.test.assets.pending";
    std::shared_ptr<ipc::Connection> peer;
    std::atomic<bool> got{false};
    Value received;
    auto listener = ipc::Listener::create(service, nullptr);
    listener->setEventHandler([&](const ipc::ListenerEvent &event) {
        if (!event.peer) return;
        peer = event.peer;
        event.peer->setEventHandler([&](const Value &m) {
            if (ipc::isErrorEvent(m)) return;
            received = m;
            got = true;
        });
        event.peer->activate();
    });
    listener->activate();
    auto client = ipc::Connection::createForService(service, nullptr);
    client->setEventHandler([](const Value &) {});
    client->activate();
    std::atomic<int64_t> result{-100};
    client->sendWithReply(dict({{"_IPC_TYPE", Value(uint64_t(6))}}), nullptr, [&](const Value &reply) {
        result = reply.get("Result") ? reply.get("Result")->intValue() : -99;
    });
    ASSERT_TRUE(waitUntil([&] { return got.load(); }));
    auto asset = FetchAssetCreateForType(Value(kType), dict({{"Name", Value("x")}}));
    auto manager = ASConnectionManager::connectionManagerWithAssetReplyingToMessageOnConnectionMessageKind(asset, received, peer, 6);
    manager->sendStatusToClients(0, 2);  // not a kind with a list: nothing
    manager->tearDown();
    ASSERT_TRUE(waitUntil([&] { return result != -100; }));
    EXPECT_EQ(result, 14);
    client->cancel();
    listener->cancel();
}

}  // namespace
}  // namespace software
