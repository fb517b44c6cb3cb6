/*
 * Turns catalogue entries into voices, loads them into the shared manager and downloads a voice by
 * its identifier. Both loading and installing query through queryCatalog and put entries through
 * the same parser, so a voice that cannot be listed is not downloaded either. A completed download
 * reloads the manager and then posts a notification, which follow() answers with a reload on its
 * own serial queue. An installation's steps run on different queues and share one Installation
 * object, which lets a single result through.
 */
#include "platform/speech/voice_assets.h"

#include <atomic>
#include <mutex>

#include "platform/assets/asset_query.h"
#include "platform/dispatch/queue.h"
#include "platform/log/log.h"
#include "platform/notify/named.h"

namespace platform::speech {
namespace {

using assets::ASAsset;
using assets::ASAssetQuery;

// Allocated once and never freed, so logging still works while other statics are being destroyed
// at exit.
const log::Handle &logger() {
    static const auto *h = new log::Handle("com.ovrin.speech", "assets");
    return *h;
}

// The catalogue's answer to this code means it holds nothing of the type yet.
constexpr int64_t kNoAssetInformation = 21;

// An empty or overlong string counts as missing and is not cut: 256 bytes pass, 257 give none.
std::optional<std::string> textAt(const Value &attributes, const char *key) {
    const Value *v = attributes.get(key);
    if (!v || !v->isString() || v->asString()->empty() || v->asString()->size() > kTTSMaxVoiceAssetTextBytes)
        return std::nullopt;
    return *v->asString();
}

// Both bounds are included: with 2 and 4, a 4 passes and a 5 gives none.
std::optional<int64_t> numberAt(const Value &attributes, const char *key, int64_t least, int64_t most) {
    const Value *v = attributes.get(key);
    const auto n = v ? v->asInt() : std::nullopt;
    if (!n || *n < least || *n > most) return std::nullopt;
    return n;
}

// None means the catalogue did not answer; an empty list means it answered and has nothing.
// Callers depend on the difference: reload keeps the manager's voices on none and clears the
// catalogue's on an empty list.
std::optional<std::vector<std::shared_ptr<ASAsset>>> queryCatalog(bool localOnly, Error *error) {
    ASAssetQuery query(kTTSVoiceAssetType, kTTSVoiceAssetClientName);
    query.setQueriesLocalAssetInformationOnly(localOnly);
    // A local error is needed because the code is read below even when the caller passed null.
    Error e;
    auto found = query.runQueryAndReturnError(&e);
    if (!found && e.code() == kNoAssetInformation) found.emplace();
    if (!found && error) *error = e;
    return found;
}

std::optional<std::string> identifierOf(const ASAsset &asset) {
    return textAt(asset.attributes(), "VoiceIdentifier");
}

Error failure(TTSVoiceAssetError code, std::string what) {
    return Error::make(kTTSVoiceAssetErrorDomain, code, std::move(what));
}

// One installation: the first of the completion's causes wins.
struct Installation {
    std::string identifier;
    TTSVoiceAssetCatalog::Completion completion;
    // Guards completed and error, which the progress handler writes and the end handler's task
    // reads.
    std::mutex mutex;
    bool completed = false;
    std::optional<Error> error;
    std::atomic<bool> finished{false};

    // The exchange returns the old value, so the first caller gets false and goes on while later
    // ones return. No lock is held when the completion runs.
    void finish(const std::optional<Error> &result) {
        if (finished.exchange(true)) return;
        if (result) logger().error("Voice asset %@ not installed: %@", identifier, *result);
        if (completion) completion(result);
    }
};

}  // namespace

// A required key that fails its check refuses the entry; an optional one is merely left unset.
// isInstalled is not touched here, since it depends on the asset's state, which reload reads.
std::shared_ptr<TTSVoiceAsset> TTSVoiceAssetFromCatalogAttributes(const Value &attributes) {
    if (!attributes.isDictionary()) return nullptr;
    const auto name = textAt(attributes, "VoiceName");
    const auto identifier = textAt(attributes, "VoiceIdentifier");
    const auto voiceType = numberAt(attributes, "VoiceType", 2, 4);
    const auto gender = numberAt(attributes, "Gender", 0, 2);
    const auto footprint = numberAt(attributes, "Footprint", 0, 6);
    const Value *languages = attributes.get("Languages");
    const Value::Array *list = languages ? languages->asArray() : nullptr;
    if (!name || !identifier || !voiceType || !gender || !footprint || !list || list->empty() ||
        list->size() > kTTSMaxVoiceAssetLanguages)
        return nullptr;
    auto asset = std::make_shared<TTSVoiceAsset>();
    // One bad language refuses the whole entry: "it-IT" followed by the number 1 gives no voice.
    for (const Value &language : *list) {
        if (!language.isString() || language.asString()->empty() || language.asString()->size() > kTTSMaxVoiceAssetTextBytes)
            return nullptr;
        asset->languages.push_back(*language.asString());
    }
    asset->name = name;
    asset->identifier = identifier;
    asset->voiceType = *voiceType;
    asset->gender = *gender;
    asset->footprint = *footprint;
    asset->masteredVersion = textAt(attributes, "MasteredVersion");
    if (const auto v = numberAt(attributes, assets::ASAttributeContentVersion, INT64_MIN, INT64_MAX))
        asset->contentVersion = std::to_string(*v);
    // The full integer range checks only that the value is a number. A missing version reads as 0,
    // the same as a stated 0.
    asset->compatibilityVersion = numberAt(attributes, assets::ASAttributeCompatibilityVersion, INT64_MIN, INT64_MAX).value_or(0);
    return asset;
}

bool TTSVoiceAssetCatalog::reload(Error *error) {
    Error e;
    const auto found = queryCatalog(true, &e);
    if (!found) {
        logger().notice("Voice assets: the catalogue did not answer: %@", e);
        if (error) *error = e;
        return false;
    }
    // The list is built whole and handed over in one call, so the manager never holds half a
    // catalogue.
    std::vector<std::pair<std::shared_ptr<TTSVoiceAsset>, std::string>> voices;
    size_t installed = 0;
    for (const auto &a : *found) {
        auto voice = TTSVoiceAssetFromCatalogAttributes(a->attributes());
        if (!voice) {
            logger().error("Voice assets: an entry that is no voice is left out");
            continue;
        }
        // Stays empty unless the asset is installed and its folder can be had. A voice without a
        // folder is still listed, with isInstalled false.
        std::string folder;
        if (a->state() == assets::ASAssetStateInstalled) {
            Error why;
            if (auto local = a->getLocalFileUrl(&why)) {
                folder = *local;
                voice->isInstalled = true;
                ++installed;
                logger().notice("Voice asset %@ installed in %@", *voice->identifier, folder);
            } else {
                logger().error("Voice asset %@ has no folder: %@", *voice->identifier, why);
            }
        }
        voices.emplace_back(std::move(voice), std::move(folder));
    }
    logger().notice("Voice assets from the catalogue: %lu, %lu installed", uint64_t(voices.size()), uint64_t(installed));
    TTSVoiceAssetManager::sharedInstance().setCatalogAssets(std::move(voices));
    return true;
}

void TTSVoiceAssetCatalog::installVoiceAssetWithIdentifier(const std::string &identifier, Completion completion) {
    auto job = std::make_shared<Installation>();
    job->identifier = identifier;
    job->completion = std::move(completion);
    dispatch::Queue::global()->async([job] {
        // What is known here first; the server's catalogue when it is not.
        std::shared_ptr<ASAsset> asset;
        Error e;
        // One answer is enough: if the local query succeeds without the voice and the second
        // fails, the result is "not found" rather than the query's error.
        bool answered = false;
        for (bool localOnly : {true, false}) {
            const auto found = queryCatalog(localOnly, &e);
            answered = answered || found;
            // The first match wins. The parser serves only as a check here, and an entry without a
            // usable identifier never equals the one wanted.
            if (found)
                for (const auto &a : *found)
                    if (!asset && identifierOf(*a) == job->identifier && TTSVoiceAssetFromCatalogAttributes(a->attributes()))
                        asset = a;
            if (asset) break;
        }
        if (!asset && !answered) return job->finish(e);
        if (!asset) return job->finish(failure(kTTSVoiceAssetErrorNotFound, "the catalogue has no voice " + job->identifier));
        if (asset->state() == assets::ASAssetStateInstalled) return job->finish(std::nullopt);

        // Both handlers are set before the download begins, so that no early report is missed.
        // They capture the job and not the asset, which would otherwise keep itself alive through
        // its own handlers.
        asset->setProgressHandler([job](const Value &status, const std::optional<Error> &error) {
            std::lock_guard lock(job->mutex);
            const Value *operation = status.get(assets::ASStateOperation);
            // Only ever set to true, so a later report cannot undo a completion.
            if (operation && operation->stringValue() == assets::ASOperationCompleted) job->completed = true;
            if (error && !job->error) job->error = error;
        });
        asset->setObservationEndHandler([job] {
            // Reloading asks the catalogue again: not on its connection's queue.
            dispatch::Queue::global()->async([job] {
                // Copied under the lock and used after its release, so that the reload and the
                // completion do not run with it held.
                bool completed;
                std::optional<Error> error;
                {
                    std::lock_guard lock(job->mutex);
                    completed = job->completed;
                    error = job->error;
                }
                if (!completed)
                    return job->finish(error ? error : failure(kTTSVoiceAssetErrorNotInstalled, "the download ended unfinished"));
                logger().notice("Voice asset %@ installed", job->identifier);
                // The order matters: whoever hears the notification or the completion should find
                // this process's manager already reloaded.
                reload();
                notify::post(kTTSVoiceResourceInstalledNotification);
                job->finish(std::nullopt);
            });
        });
        logger().notice("Voice asset %@: download asked for", job->identifier);
        if (!asset->beginDownloadWithOptions(Value::dictionary()))
            job->finish(failure(kTTSVoiceAssetErrorNotStarted, "the catalogue could not be asked"));
    });
}

// The untyped pointer still runs ~Follower when the last reference goes, which ends the following.
std::shared_ptr<void> TTSVoiceAssetCatalog::follow() {
    struct Follower {
        std::shared_ptr<dispatch::Queue> queue = dispatch::Queue::createSerial("com.ovrin.speech.voice-assets");
        int token = 0;
        bool registered = false;
        ~Follower() {
            // Cancelled before the wait, so that the empty block queues behind the reloads already
            // there and not ahead of new ones.
            if (registered) notify::cancel(token);
            // A reload under way ends before the follower does.
            queue->sync([] {});
        }
    };
    auto f = std::make_shared<Follower>();
    // Registered before the first reload is queued, so an installation finishing in between still
    // causes another. If registration fails, that first reload takes place all the same.
    f->registered = notify::registerDispatch(kTTSVoiceResourceInstalledNotification, &f->token, f->queue,
                                             [](int) { reload(); }) == notify::kStatusOK;
    if (!f->registered) logger().error("Voice assets: cannot follow installations");
    f->queue->async([] { reload(); });
    return f;
}

}  // namespace platform::speech
