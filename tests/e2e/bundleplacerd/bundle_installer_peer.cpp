// An installer process for the end-to-end test: the installation helper's
// bundle model and containers against the real container manager. Its first
// argument names the step, the last the property list it writes its results
// to:
//   install <bundle> <out>   checks, verifies, captures into a new bundle
//                            container, saves the metadata, makes it live and
//                            pushes the signing information
//   open <identifier> <out>  opens the installed bundle from its live
//                            container and asks for its signing information
//   demote <identifier> <out> replaces the app's bundle container (reason 1)
//                            and waits for the demotion notification
//   queries <identifier> <out> purging, and the all-containers queries

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/dispatch/queue.h"
#include "platform/notify/distributed.h"
#include "platform/value/plist.h"
#include "software/install/bp_bundle_container.h"
#include "software/install/bp_executable_bundle.h"
#include "software/install/bp_log.h"

namespace {

using namespace software;
using platform::Value;

// Performs one installation step per process and records the outcome in a dictionary that main
// writes out as a property list. Each step receives that dictionary by reference, adds results as
// it goes and, on a failure it reports, stores the error under a key naming the stage. Such a
// failure does not change the exit status, so the caller has to look at the keys. The install step
// leaves a live container behind, which the other steps then look up by identifier.
Value errorValue(const Error &e) {
    return Value(Value::Dictionary{{"domain", Value(e.domain())}, {"code", Value(e.code())},
                                   {"text", Value(e.localizedDescription())}});
}

// Shared by install and open so that both ask in the same way. The flags follow the order of the
// words in the method's name: no resource validation, no online authorization, cached information
// not ignored, trust cache checked. The third one matters most: passing true there would rule out
// the stored answer that the open step is meant to receive.
std::optional<BPCodeSigningInfo> signingInfo(BPExecutableBundle &b, Error *error) {
    return b.codeSigningInfoByValidatingResourcesPerformingOnlineAuthorizationIgnoringCachedSigningInfoCheckingTrustCacheIfApplicableError(
        false, false, false, true, error);
}

// The order is the point of this step: check, verify, capture, save metadata, go live, push. Each
// stage from verification on returns at its first failure, so the keys present in the output show
// how far it got.
void install(const std::string &path, Value::Dictionary &out) {
    Error error;
    auto bundle = BPExecutableBundle::initWithBundleURLError<BPExecutableBundle>(path, &error);
    if (!bundle) {
        out["openError"] = errorValue(error);
        return;
    }
    out["type"] = Value(uint64_t{bundle->bundleType()});
    // The four device checks record their answers without stopping the step, so one run reports
    // all of them. Their error text is not kept.
    out["family"] = Value(bundle->isApplicableToCurrentDeviceFamilyWithError(&error));
    out["osVersion"] = Value(bundle->isApplicableToCurrentOSVersionWithError(&error));
    out["capabilities"] = Value(bundle->isApplicableToCurrentDeviceCapabilitiesWithError(&error));
    out["thinning"] = Value(bundle->thinningMatchesCurrentDeviceWithError(&error));
    auto extensions = bundle->addonIndexBundlesWithError(&error);
    auto frameworks = bundle->frameworkBundlesWithError(&error);
    // A failed listing and an empty one both come out as 0; the test expects 1 of each, so it
    // catches either.
    out["extensions"] = Value(uint64_t{extensions ? extensions->size() : 0});
    out["frameworks"] = Value(uint64_t{frameworks ? frameworks->size() : 0});
    if (!signingInfo(*bundle, &error)) {
        out["verifyError"] = errorValue(error);
        return;
    }
    // Read after signingInfo(), because the state reflects what that call did.
    out["verifiedState"] = Value(uint64_t{bundle->codeSignatureVerificationState()});
    // The container takes the identifier from the bundle itself, and the later steps must be given
    // the same one to find it.
    const std::string id = *bundle->identifier();
    auto container = BPBundleContainer::tempAppBundleContainerWithIdentifierError(id, &error);
    // The capture moves the bundle into the temporary container. The bundle object stays in use
    // afterwards, and the URL it reports below is the new place.
    if (!container || !container->captureBundleByMovingWithError(bundle, &error)) {
        out["captureError"] = errorValue(error);
        return;
    }
    auto metadata = container->bundleMetadataWithError(&error);
    if (!metadata) {
        out["metadataError"] = errorValue(error);
        return;
    }
    // The open step reads this build version back. The setters change the metadata object, and the
    // save that follows has to come before the container goes live.
    metadata->setInstallBuildVersion("1A100");
    metadata->setInstallType(1);
    if (!container->saveBundleMetadataWithError(&error)) {
        out["metadataError"] = errorValue(error);
        return;
    }
    // Recorded before going live, while containerURL is recorded after, so the two can be compared
    // when the container changes place.
    out["stagedURL"] = Value(container->containerURL().value_or(""));
    if (!container->makeContainerLiveWithError(&error)) {
        out["liveError"] = errorValue(error);
        return;
    }
    out["containerURL"] = Value(container->containerURL().value_or(""));
    out["bundleURL"] = Value(bundle->bundleURL());
    out["status"] = Value(uint64_t{container->status()});
    // Pushed last, once the container is live and the bundle has its final URL.
    if (!bundle->updateHSMWithCodeSigningInfoWithError(&error)) {
        out["pushError"] = errorValue(error);
        return;
    }
    out["pushed"] = Value(true);
}

void open(const std::string &id, Value::Dictionary &out) {
    Error error;
    // With creation turned off, an identifier that was never installed ends in openError instead
    // of a new empty container.
    auto container = BPBundleContainer::appBundleContainerWithIdentifierCreateIfNeededCreatedError(id, false, nullptr, &error);
    if (!container || !container->bundle()) {
        out["openError"] = errorValue(error);
        return;
    }
    auto bundle = container->bundle();
    out["bundleURL"] = Value(bundle->bundleURL());
    auto info = signingInfo(*bundle, &error);
    // The state is read after the request above, which may change it. If the request fails no
    // error key is written, but "organization" is then absent.
    out["state"] = Value(uint64_t{bundle->codeSignatureVerificationState()});
    out["verified"] = Value(bundle->lastVerifier().has_value());
    if (info && info->signerOrganization()) out["organization"] = Value(*info->signerOrganization());
    if (auto m = container->bundleMetadataWithError(&error); m && m->installBuildVersion())
        out["installBuildVersion"] = Value(*m->installBuildVersion());
}

// The notification arrives on the queue's thread while this function waits on its own, so the
// mutex guards the value handed over between them.
void demote(const std::string &id, Value::Dictionary &out) {
    std::mutex m;
    std::condition_variable cv;
    std::optional<Value> seen;
    auto queue = platform::dispatch::Queue::createSerial("demotion");
    auto &center = platform::notify::DistributedCenter::defaultCenter();
    // Registered before the replacement below; a notification sent in between would otherwise be
    // lost. The callback refers to locals of this function, so both ways out remove the observer
    // first.
    const auto token = center.addObserver(kBPDemotionCompleteNotificationName, queue, [&](const auto &n) {
        std::lock_guard l(m);
        seen = n.userInfo;
        cv.notify_all();
    });
    Error error;
    auto old = BPBundleContainer::appBundleContainerWithIdentifierCreateIfNeededCreatedError(id, false, nullptr, &error);
    auto fresh = BPBundleContainer::tempAppBundleContainerWithIdentifierError(id, &error);
    // The new container holds no bundle: it is there to take the place of the old one. If either
    // lookup fails, the replacement is not attempted.
    if (!old || !fresh || !fresh->makeContainerLiveReplacingContainerReasonWithError(old, 1, &error)) {
        out["demoteError"] = errorValue(error);
        center.removeObserver(token);
        return;
    }
    std::unique_lock l(m);
    // The predicate makes this return at once if the notification has already come. After 20
    // seconds without one, "notification" stays absent. The test allows the process 90 seconds, so
    // this limit ends first and the results still get written.
    cv.wait_for(l, std::chrono::seconds(20), [&] { return seen.has_value(); });
    if (seen) out["notification"] = *seen;
    // The callback takes this same mutex. Releasing it first lets a callback already under way
    // finish while the observer is being removed.
    l.unlock();
    center.removeObserver(token);
}

void queries(const std::string &id, Value::Dictionary &out) {
    Error error;
    auto container = BPBundleContainer::appBundleContainerWithIdentifierCreateIfNeededCreatedError(id, false, nullptr, &error);
    // The key appears just when purging is refused. A purge that succeeded, or a container that
    // was not found, leaves it out.
    if (container && !container->purgeContentWithError(&error)) out["purgeError"] = errorValue(error);
    auto onlyRequire = BPContainer::allContainersForIdentifierOptionsError(id, BPContainerOptionRequireBundle, &error);
    // 99 marks a failed query, keeping it apart from a query that found no containers.
    out["requireOnly"] = Value(uint64_t{onlyRequire ? onlyRequire->size() : 99});
    // A separate error object, so that what is reported for the unknown identifier cannot come
    // from an earlier call.
    Error missing;
    if (!BPContainer::allContainersForIdentifierOptionsError("com.ex.e2e.none",
                                                             BPContainerOptionBundle | BPContainerOptionRequireBundle, &missing))
        out["missingError"] = errorValue(missing);
    auto bundleOnly = BPContainer::allContainersForIdentifierOptionsError(id, BPContainerOptionBundle, &error);
    out["bundleContainers"] = Value(uint64_t{bundleOnly ? bundleOnly->size() : 99});
}

}  // namespace

int main(int argc, char **argv) {
    // Four counts the program name, the step, its argument and the output path. Exit codes tell
    // usage faults apart: 2 for a wrong count, 3 for an unknown step, 4 for results that could not
    // be written.
    if (argc != 4) return 2;
    BPLogOpenHandle("bundle_installer_peer", kBPLogDebug);
    const std::string step = argv[1], arg = argv[2];
    Value::Dictionary out;
    if (step == "install") install(arg, out);
    else if (step == "open") open(arg, out);
    else if (step == "demote") demote(arg, out);
    else if (step == "queries") queries(arg, out);
    else return 3;
    return platform::plist::writeFileAtomically(argv[3], Value(out), platform::plist::Format::Xml) ? 0 : 4;
}
