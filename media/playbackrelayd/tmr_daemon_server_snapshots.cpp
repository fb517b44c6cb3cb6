// Launch snapshots that follow what plays: the now-playing and music apps'
// snapshots are marked out of date when the playing item changes, the two
// apps may refresh them in the background, and the platform's active origin
// follows the general controller's.

#include <set>

#include "media/playbackrelayd/tmr_daemon_server.h"
#include "media/playbackrelayd/tmr_log.h"

namespace media {

namespace ml = platform::medialib;
using namespace tmr;

namespace {

// Device models whose background clients get the higher priority and the long leeway.
const std::set<std::string> &highPriorityProductTypes() {
    static const auto *types = new std::set<std::string>{"Wristlet1,1", "Wristlet1,2", "Wristlet2,1",
                                                         "Wristlet2,2", "Wristlet2,3", "Wristlet2,4"};
    return *types;
}

}  // namespace

std::string TMRBriefInfoIncludingBundleIdentifier(const ml::TMRNowPlayingState &state, bool includeBundleIdentifier) {
    std::string brief = state.title + "-" + state.album + "-" + state.artist;
    if (includeBundleIdentifier) brief = brief + "-" + state.applicationBundleIdentifier;
    return brief;
}

bool TMRIsPlayingRadio(const ml::TMRNowPlayingState &state) {
    return state.radioStationIdentifier != 0 || !state.radioStationHash.empty() || !state.radioStationName.empty() ||
           state.isAdvertisement;
}

std::optional<std::string> TMRLocalBundleIdentifierForOrigin(const ml::TMRNowPlayingState &state,
                                                            const ml::TMRNowPlayingOrigin &origin) {
    if (origin.isLocal) return state.applicationBundleIdentifier;
    if (state.applicationBundleIdentifier != kTMRCompanionMusicAppBundleIdentifier) return std::nullopt;
    return std::string(TMRIsPlayingRadio(state) ? kTMRRadioAppBundleIdentifier : kTMRMusicAppBundleIdentifier);
}

bool TMRIsHighPriorityBackgroundClientProductType(const std::string &productType) {
    return highPriorityProductTypes().count(productType) != 0;
}

bool TMRDaemonServer::shouldRequestSnapshotForBundleIdentifier(const std::optional<std::string> &bundleIdentifier) {
    static const auto *excluded = new std::set<std::string>{"com.ovrin.WebKit.WebContent"};
    return !bundleIdentifier || excluded->count(*bundleIdentifier) == 0;
}

void TMRDaemonServer::startNowPlayingControllers() {
    auto self = shared_from_this();
    generalNowPlayingController_ =
        options_.platform->nowPlayingControllerWithOptions(ml::kTMRNowPlayingControllerOptionGeneral);
    if (generalNowPlayingController_) {
        generalNowPlayingController_->addObserverDelegate(
            std::static_pointer_cast<ml::TMRNowPlayingControllerObserverDelegate>(self));
        generalNowPlayingController_->setDelegate(std::static_pointer_cast<ml::TMRNowPlayingControllerDelegate>(self));
        generalNowPlayingController_->beginObservingOrigins(serialQueue_);
    }
    tikoMediaNowPlayingController_ =
        options_.platform->nowPlayingControllerWithOptions(ml::kTMRNowPlayingControllerOptionTikoMedia);
    if (tikoMediaNowPlayingController_) {
        tikoMediaNowPlayingController_->addObserverDelegate(
            std::static_pointer_cast<ml::TMRNowPlayingControllerObserverDelegate>(self));
        tikoMediaNowPlayingController_->beginObservingOrigins(serialQueue_);
    }
}

void TMRDaemonServer::originObserverDidUpdateNowPlayingInfoForOrigin(ml::TMRNowPlayingController &controller,
                                                                     const ml::TMRNowPlayingOrigin &origin) {
    if (&controller == generalNowPlayingController_.get()) {
        auto state = controller.nowPlayingStateForOrigin(origin);
        if (!state) return;
        const std::optional<std::string> bundle =
            state->applicationBundleIdentifier.empty() ? std::nullopt
                                                       : std::optional<std::string>(state->applicationBundleIdentifier);
        if (!shouldRequestSnapshotForBundleIdentifier(bundle)) {
            log().notice("[TMRD] Not requesting snapshot for bundle identifier %@", bundle.value_or("(null)"));
            return;
        }
        if (origin.uniqueIdentifier.empty()) return;
        const std::string brief = TMRBriefInfoIncludingBundleIdentifier(*state, true);
        auto it = cachedGeneralNowPlayingInfo_.find(origin.uniqueIdentifier);
        if (it != cachedGeneralNowPlayingInfo_.end() && it->second == brief) return;
        cachedGeneralNowPlayingInfo_[origin.uniqueIdentifier] = brief;
        log().notice("[TMRD] Requesting snapshot because now playing info updated.  origin: %@, briefInfo: %@",
                     origin.description(), brief);
        requestSnapshotForBundleIdentifier(kTMRNowPlayingAppBundleIdentifier);
    } else if (&controller == tikoMediaNowPlayingController_.get()) {
        const auto active = options_.platform->activeOrigin();
        if (!active || active->identifier != origin.origin.identifier) return;
        auto state = controller.nowPlayingStateForOrigin(origin);
        if (!state) return;
        const auto bundle = TMRLocalBundleIdentifierForOrigin(*state, origin);
        if (!shouldRequestSnapshotForBundleIdentifier(bundle)) {
            log().notice("[TMRD] Not requesting snapshot for bundle identifier %@", bundle.value_or("(null)"));
            return;
        }
        if (!bundle || bundle->empty()) return;
        const std::string brief = TMRBriefInfoIncludingBundleIdentifier(*state, false);
        auto it = cachedTikoMediaNowPlayingInfo_.find(*bundle);
        if (it != cachedTikoMediaNowPlayingInfo_.end() && it->second == brief) return;
        cachedTikoMediaNowPlayingInfo_[*bundle] = brief;
        log().notice(
            "[TMRD] Requesting snapshot because now playing info updated for tiko media now playing controller. "
            "briefInfo: %@",
            brief);
        requestSnapshotForBundleIdentifier(*bundle);
    }
}

void TMRDaemonServer::activeNowPlayingOriginDidUpdateForController(ml::TMRNowPlayingController &controller) {
    if (&controller != generalNowPlayingController_.get()) return;
    log().notice("[TMRD] Requesting snapshot because active now playing origin updated");
    if (log().enabled(platform::log::Level::Debug)) {
        const auto active = options_.platform->activeOrigin();
        log().debug("[TMRD] [snapshot] activeOrigin: %@", active ? active->description() : std::string("(null)"));
    }
    requestSnapshotForBundleIdentifier(kTMRNowPlayingAppBundleIdentifier);
    updateActiveOrigin();
}

void TMRDaemonServer::requestSnapshotForBundleIdentifier(const std::string &bundleIdentifier) {
    log().notice("[TMRD] Requesting a new snapshot for %@.", bundleIdentifier);
    options_.platform->setInvalidSnapshotContextForBundleID(bundleIdentifier);
}

void TMRDaemonServer::registerMediaAppsAsPriviledgedBackgroundClients() {
    registerPriviledgedBackgroundClientForBundleIdentifiler(kTMRNowPlayingAppBundleIdentifier);
    registerPriviledgedBackgroundClientForBundleIdentifiler(kTMRMusicAppBundleIdentifier);
}

void TMRDaemonServer::registerPriviledgedBackgroundClientForBundleIdentifiler(const std::string &bundleIdentifier) {
    // Decided once per process.
    static const bool highPriority = TMRIsHighPriorityBackgroundClientProductType(options_.platform->productType());
    options_.platform->registerPrivilegedBackgroundClient(
        bundleIdentifier, highPriority ? 1 : 2, highPriority ? 60.0 : 2.0, false,
        [bundleIdentifier](const std::optional<platform::Error> &error) {
            if (!error)
                log().notice("[TMRD] Successfully registered %@ as priviledged background client.", bundleIdentifier);
            else
                log().error("[TMRD] Failed registered %@ as priviledged background client due to %@",
                            bundleIdentifier, error->localizedDescription());
        });
}

void TMRDaemonServer::updateActiveOrigin() {
    std::optional<ml::TMRNowPlayingOrigin> active;
    if (generalNowPlayingController_) active = generalNowPlayingController_->activeNowPlayingOrigin();
    std::optional<MROriginRef> origin;
    if (active) origin = active->origin;
    if (!origin) {
        log().error("[TMRD] Failed to set nil active origin %@", active ? active->description() : std::string("(null)"));
        return;
    }
    log().notice("[TMRD] Setting the active origin to %@", origin->description());
    const MROriginRef target = *origin;
    options_.platform->setActiveOrigin(target, serialQueue_, [target](const std::optional<platform::Error> &error) {
        if (!error) log().notice("[TMRD] Active origin is now %@.", target.description());
        else log().error("[TMRD] Failed to set active origin to %@!", target.description());
    });
}

}  // namespace media
