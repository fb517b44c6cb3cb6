// A repeated launch-image request with a new orientation through the
// running startupshotd (decode, layout, render, hand-over to the shell's
// remote context, reply, capture), against the same interface laid out and
// rendered in process, in the same run. Goal: service_over_inprocess at
// most 2.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "bench/support/best_times.h"
#include "platform/appregistry/app_registry.h"
#include "platform/archive/keyed_archive.h"
#include "platform/bundle/bundle.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/listener.h"
#include "platform/paths/paths.h"
#include "platform/shell/app_states.h"
#include "platform/shell/launch_capture.h"
#include "platform/shell/remote_context.h"
#include "platform/shell/shell_server.h"
#include "platform/ui/launch_interface.h"
#include "platform/ui/nib.h"
#include "system/services/startupshotd/launch_image_provider.h"
#include "tests/support/app_bundles.h"
#include "tests/support/deliverable_entitlements.h"
#include "tests/support/test_support.h"

namespace {

// Times two routes to the same small launch screen and prints the ratio of their best wall times.
// The service route sends archived requests over the rig's connection and captures the context
// whose id comes back; the in-process route loads the nib the rig wrote to disk and renders it in
// a window of its own. Both get the rig before their timed loops, so starting the processes is not
// measured. The goal is only printed beside the ratio: missing it leaves the exit status at 0.
constexpr double kGoalRatio = 2.0;
constexpr const char *kBundleID = "com.example.Lantern";
using platform::Value;
namespace ui = platform::ui;
namespace shell = platform::shell;

// A launch screen of a few coloured bars and a title.
std::vector<uint8_t> launchNib() {
    // The same 184 by 224 is the natural size in request() and the window frame of the in-process
    // case; change them together, or the two routes lay out different areas.
    auto root = std::make_shared<ui::UINibObject>("UIView", ui::CGRect{{0, 0}, {184, 224}});
    root->setBackground(0.1f, 0.1f, 0.2f, 1);
    for (int i = 0; i < 6; ++i) {
        // Bars are 20 high and start 28 apart, leaving gaps of 8: the first spans 40 to 60, the
        // last (i = 5) 180 to 200, inside the 224 of the root.
        auto bar = std::make_shared<ui::UINibObject>("UIView", ui::CGRect{{8, 40.0f + 28 * i}, {168, 20}});
        // The product is taken in float before the halving, so no step is lost to integer
        // division: i = 5 gives red 0.5 and blue 0.5.
        bar->setBackground(0.2f * i / 2, 0.5f, 1 - 0.1f * i, 1);
        root->subviews_.push_back(bar);
    }
    auto title = std::make_shared<ui::UINibObject>("UILabel", ui::CGRect{{8, 8}, {168, 24}});
    title->text_ = "Lantern";
    root->subviews_.push_back(title);
    // The root is the sole top-level object, which is why the in-process case can take
    // objects.at(0) as its view.
    return ui::archivedNib({root});
}

struct Rig {
    corvel::testing::TempRoot &root = corvel::testing::processTempRoot();  // removed at exit
    std::shared_ptr<shell::ShellServer> shellServer;
    corvel::testing::ChildProcess registry, service;
    std::shared_ptr<platform::ipc::Connection> client;
    std::string bundleFolder;

    Rig() {
        // Set before the child processes start, since they can only inherit what is already in the
        // environment.
        setenv("CORVEL_NOTIFYD", NOTIFYD_PATH, 1);
        // The policy is keyed by resolved executable path, hence canonical() on the /proc/self/exe
        // link. It is written before the listener, the daemons and the install that depend on it.
        corvel::testing::writeEntitlementPolicy(
            root, {{std::filesystem::canonical("/proc/self/exe").string(),
                    {{shell::kControlEntitlement, Value(true)},
                     {sys::kGDLaunchImageClientEntitlement, Value(true)},
                     {platform::appregistry::kInstallEntitlement, Value(true)}}},
                   {std::filesystem::canonical(APPREGISTRYD_PATH).string(),
                    corvel::testing::deliverableEntitlements(DELIVERABLES_DIR, "corvel-appregistryd")}});
        // The shell's service is served from this process and listens before startupshotd is
        // started.
        shellServer = shell::ShellServer::createWithListener(platform::ipc::Listener::create(
            shell::kShellServiceName, platform::dispatch::Queue::createSerial("bench.shell")));
        registry = corvel::testing::ChildProcess::start(APPREGISTRYD_PATH);
        service = corvel::testing::ChildProcess::start(STARTUPSHOTD_PATH);
        // A started process may not have opened its socket yet, and the install and the client
        // connection below need both services accepting.
        for (const char *name : {platform::appregistry::kServiceName, sys::kGDApplicationLaunchImageServiceName})
            corvel::testing::waitUntil([&] {
                return corvel::testing::socketAccepting(platform::paths::runtimeDir() + "/" + name);
            });
        auto app = corvel::testing::simpleAppBundle(kBundleID, "Lantern");
        corvel::testing::writeAppBundle(app);
        // The stream below needs the resolved path, while the application record keeps app.folder
        // unresolved.
        bundleFolder = platform::paths::resolve(app.folder);
        const auto nib = launchNib();
        // The temporary stream closes at the end of this statement, so the whole nib is on disk
        // before the app is installed. Its base name must stay "Launch", the name both routes ask
        // for.
        std::ofstream(bundleFolder + "/Launch.nib", std::ios::binary)
            .write(reinterpret_cast<const char *>(nib.data()), static_cast<std::streamsize>(nib.size()));
        platform::appregistry::ApplicationRecord record{kBundleID, "Lantern", {}, {}};
        record.bundleFolder = app.folder;
        platform::appregistry::installApplication(record);
        client = platform::ipc::Connection::createForService(sys::kGDApplicationLaunchImageServiceName, nullptr);
        // Replies are returned by sendWithReplySync, so events on the connection are ignored.
        client->setEventHandler([](const Value &) {});
        client->activate();
    }
};

// The library may call a benchmark function several times while it settles on an iteration count;
// the static makes those calls, and both benchmarks, share one rig.
Rig &rig() {
    static Rig *r = new Rig;  // the processes live until the program ends
    return *r;
}

// Builds a message in which only the orientation varies. The launch request picks its interface by
// "main", which must match the first argument of the UILaunchInterface listed in the compatibility
// info.
Value request(int64_t orientation) {
    auto info = std::make_shared<ui::UIApplicationLaunchCompatibilityInfo>();
    info->bundleIdentifier_ = kBundleID;
    info->launchInterfaces_.push_back(std::make_shared<ui::UILaunchInterface>("main", "Launch", false));
    auto launch = std::make_shared<ui::UILaunchStateRequest>();
    launch->launchInterfaceIdentifier_ = "main";
    launch->naturalSize_ = {184, 224};
    launch->interfaceOrientation_ = orientation;
    Value message = Value::dictionary();
    message.set(sys::GDLaunchImageProviderMessageKeyMessageType, int64_t{0});
    message.set(sys::GDLaunchImageProviderMessageKeyCompatibilityInfo,
                Value(*platform::archive::QFKeyedArchiver::archivedDataWithRootObject(info)));
    message.set(sys::GDLaunchImageProviderMessageKeyLaunchRequest,
                Value(*platform::archive::QFKeyedArchiver::archivedDataWithRootObject(launch)));
    return message;
}

void BM_ServiceNewOrientation(benchmark::State &state) {
    auto &r = rig();
    // Archived once, outside the loop, so the client's encoding is not timed.
    const Value requests[] = {request(ui::UIInterfaceOrientationPortrait),
                              request(ui::UIInterfaceOrientationLandscapeLeft)};
    size_t turn = 0;
    for (auto _ : state) {
        // Alternates portrait and landscape left, so within a run no request repeats the
        // orientation of the one before it.
        Value reply = r.client->sendWithReplySync(requests[turn++ % 2], std::chrono::seconds(30));
        const Value *id = reply.isDictionary() ? reply.get(sys::GDLaunchImageProviderMessageKeyContextID) : nullptr;
        // SkipWithError does not leave the loop by itself, so a break must follow. BestTimes
        // passes over failed runs, so they cannot enter the ratio.
        if (!id || id->uintValue() == ui::GDInvalidContextId) {
            state.SkipWithError("no launch image");
            break;
        }
        // The capture is timed too, as the in-process case also ends with a PNG.
        auto shot = shell::captureRemoteContext(static_cast<uint32_t>(id->uintValue()));
        if (!shot || shot->png.empty()) {
            state.SkipWithError("no capture");
            break;
        }
        benchmark::DoNotOptimize(shot->png.data());
    }
}
// Real time is needed because much of the work runs in another process, whose CPU time is not
// counted here.
BENCHMARK(BM_ServiceNewOrientation)->UseRealTime();

void BM_InProcessLayoutRender(benchmark::State &state) {
    auto &r = rig();
    auto bundle = platform::bundle::Bundle::bundleWithPathUncached(r.bundleFolder);
    // Loaded and instantiated once, so the baseline's loop holds only layout and rendering.
    auto objects = ui::UINib::nibWithNameBundle("Launch", bundle)->instantiateWithOwnerOptions(nullptr, nullptr);
    auto controller = ui::make<ui::UIViewController>(ui::UIViewController::runtimeClass(),
                                                     platform::runtime::selector("init"));
    controller->setView(platform::runtime::cast<ui::UIView>(objects.at(0)));
    auto window = ui::make<ui::UIWindow>(ui::UIWindow::runtimeClass(), platform::runtime::selector("initWithFrame:"),
                                         ui::CGRect{{0, 0}, {184, 224}});
    window->setRootViewController(controller);
    window->setHidden(false);
    size_t turn = 0;
    for (auto _ : state) {
        const int64_t orientation = turn++ % 2 ? ui::UIInterfaceOrientationLandscapeLeft : ui::UIInterfaceOrientationPortrait;
        ui::setScreenInterfaceOrientation(orientation);
        window->setFrame({{0, 0}, {184, 224}});
        controller->view()->setFrame(window->bounds());
        // The frame has the same value in every turn, so layout is requested explicitly;
        // layoutIfNeeded acts only on pending layout.
        controller->view()->setNeedsLayout();
        controller->view()->layoutIfNeeded();
        window->layoutIfNeeded();
        auto png = shell::renderWindowPNG(window);
        benchmark::DoNotOptimize(png.data());
    }
    window->setHidden(true);
}
BENCHMARK(BM_InProcessLayoutRender)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
    corvel::bench::BestTimes reporter(corvel::bench::BestTimes::Clock::wall);
    if (!corvel::bench::runBenchmarks(argc, argv, reporter)) return 1;
    // Empty unless both benchmarks left a time, as when a filter leaves one out. Best times of 6
    // ms and 4 ms would print 1.50.
    auto ratio = reporter.ratio("BM_ServiceNewOrientation", "BM_InProcessLayoutRender");
    if (ratio) std::printf("service_over_inprocess %.2f (goal at most %.1f)\n", *ratio, kGoalRatio);
    return 0;
}
