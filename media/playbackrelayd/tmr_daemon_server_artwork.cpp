// The phone's now-playing info made the wrist's own: a music-app item the
// wrist library holds carries the wrist's identifiers, and artwork comes
// from the digest-keyed cache or the library's artwork files before the
// phone is asked for it.

#include <cstdio>
#include <memory>

#include "media/playbackrelayd/tmr_daemon_server.h"
#include "media/playbackrelayd/tmr_log.h"
#include "platform/mediaremote/digest.h"
#include "platform/mediaremote/media_remote.h"

namespace media {

using platform::Bytes;
using platform::Value;
namespace mr = platform::mediaremote;
using namespace tmr;

namespace {

// Treats an absent info, an absent digest, a digest that is not data and an empty digest alike, as
// no artwork, so handleNowPlayingInfoPart has a single "no digest" case to handle.
std::optional<Bytes> artworkDigestOf(const std::optional<Value> &info) {
    if (!info) return std::nullopt;
    const Value *digest = info->get(mr::TMRAugmentedNowPlayingInfoArtworkDataDigest);
    if (!digest || !digest->asData() || digest->asData()->empty()) return std::nullopt;
    return *digest->asData();
}

// The unique_ptr closes the file on every return and does not call fclose when the open failed. An
// empty file gives empty bytes, not none.
std::optional<Bytes> readFile(const std::string &path) {
    std::unique_ptr<FILE, int (*)(FILE *)> file(std::fopen(path.c_str(), "rb"), std::fclose);
    if (!file) return std::nullopt;
    Bytes out;
    uint8_t chunk[16384];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, file.get())) > 0) out.insert(out.end(), chunk, chunk + n);
    // fread returns 0 both at the end of the file and on an error; without this check a half-read
    // picture would be taken for a whole one and cached.
    if (std::ferror(file.get())) return std::nullopt;
    return out;
}

}  // namespace

void TMRDaemonServer::handleNowPlayingInfoPart(const Bytes &data) {
    trace(kTraceNowPlayingInfoReceived);
    Bytes digest = mr::TMRCreateDigestForData(data);
    // The digest is of the bytes as received, before the identifiers below are rewritten, so a
    // repeat from the phone matches even though the stored info differs from what was sent.
    if (mr::TMRDigestEqual(digest, currentNowPlayingInfoDigest_)) return;
    auto decoded = mr::TMRNowPlayingInfoFromData(data);
    if (!decoded || !decoded->isDictionary()) {
        log().error("[TMRD] Dropped now playing info that is not a dictionary");
        return;
    }
    Value info = std::move(*decoded);

    std::optional<uint64_t> companionItemID;
    std::optional<uint64_t> localPersistentID;
    const Value *isMusicApp = info.get(kMRZerodEzevuzNowPlayingInfoIsMusicApp);
    if (isMusicApp && isMusicApp->boolValue()) {
        if (const Value *unique = info.get(kMRZerodEzevuzNowPlayingInfoUniqueIdentifier); unique && unique->asUInt())
            companionItemID = *unique->asUInt();
        // Without a companionItemID this gives none; with one, it may still give an entity with no
        // persistentID, when the library does not hold the item. Hence both are tested.
        auto entity = localEntityInfoForCompanionItemPersistentID(companionItemID);
        if (entity && entity->persistentID) {
            localPersistentID = entity->persistentID;
            info.set(kMRZerodEzevuzNowPlayingInfoUniqueIdentifier, Value(*entity->persistentID));
            if (entity->albumPersistentID)
                info.set(mr::TMRAugmentedNowPlayingInfoAlbumPersistentID, Value(*entity->albumPersistentID));
        } else {
            // The phone's number means nothing in the wrist library, so it must not stay under the
            // key that stands for a wrist item.
            info.remove(kMRZerodEzevuzNowPlayingInfoUniqueIdentifier);
        }
    } else {
        info.remove(kMRZerodEzevuzNowPlayingInfoUniqueIdentifier);
    }
    // The phone's identifier moves to its own key, matched or not. Phone item 900 held on the
    // wrist as 42 ends up with unique identifier 42 and companion identifier 900; if it is not
    // held, only the 900 remains.
    if (companionItemID) info.set(mr::TMRAugmentedNowPlayingInfoCompanionItemPersistentID, Value(*companionItemID));

    const std::optional<Bytes> newArtworkDigest = artworkDigestOf(info);
    bool needsArtwork = false;
    // Compares with the previous info, not with the artwork held. Two tracks sharing digest D keep
    // the picture already there, and if D was requested but has not arrived, it is not requested
    // again.
    if (newArtworkDigest && !mr::TMRDigestEqual(artworkDigestOf(currentNowPlayingInfo_), newArtworkDigest)) {
        needsArtwork = true;
        if (auto cached = cachedArtworkWithDigest(newArtworkDigest)) {
            currentNowPlayingArtworkData_ = std::move(cached);
            currentNowPlayingArtworkDigest_ = newArtworkDigest;
            needsArtwork = false;
        } else if (localPersistentID) {
            if (auto local = localArtworkDataForItemWithPersistentID(*localPersistentID)) {
                // Stored under the phone's digest, not one made from the file, so the next item
                // with that digest hits the cache. The copy must come before the move on the next
                // line.
                cacheArtworkDataWithDigest(*local, *newArtworkDigest);
                currentNowPlayingArtworkData_ = std::move(local);
                currentNowPlayingArtworkDigest_ = newArtworkDigest;
                needsArtwork = false;
            }
        }
    }
    currentNowPlayingInfoDigest_ = std::move(digest);
    // Must follow the artwork comparison above, which would otherwise compare the new info with
    // itself and never look for artwork.
    currentNowPlayingInfo_ = std::move(info);
    // Drops the previous item's picture, so the push below cannot pair it with the new info.
    if (!newArtworkDigest || needsArtwork) {
        currentNowPlayingArtworkData_.reset();
        currentNowPlayingArtworkDigest_.reset();
    }
    // Pushed before artwork is requested, so the info does not wait for the phone;
    // handleSetArtwork pushes again when the picture comes.
    pushNowPlayingInfo();
    if (needsArtwork) {
        send(mr::kTMRMessageTypeGetArtwork);  // the get-artwork message has no fields
        trace(kTraceGetArtworkSent);
    } else {
        log().info("[TMRD] Skipped requesting artwork.");
    }
}

void TMRDaemonServer::handleSetArtwork(const Bytes &body) {
    trace(kTraceArtworkReceived);
    auto message = platform::protobuf::Message::createWithData<mr::TMRSetArtworkMessage>(body);
    if (!message) {
        log().error("[TMRD] Dropped a set artwork message that does not decode");
        return;
    }
    if (mr::TMRDigestEqual(message->originalDigest, currentNowPlayingArtworkDigest_)) return;
    // An empty digest is not cached, since cachedArtworkWithDigest refuses to look one up.
    if (message->jpegArtwork && message->originalDigest && !message->originalDigest->empty())
        cacheArtworkDataWithDigest(*message->jpegArtwork, *message->originalDigest);
    currentNowPlayingArtworkDigest_ = message->originalDigest;
    currentNowPlayingArtworkData_ = message->jpegArtwork;
    pushNowPlayingInfo();
}

std::optional<_TMRItemEntityInfo> TMRDaemonServer::localEntityInfoForCompanionItemPersistentID(
    std::optional<uint64_t> identifier) {
    if (!identifier) return std::nullopt;
    if (auto cached = localEntityInfoCache_.objectForKey(*identifier)) return cached;
    // A search that found nothing is kept too, so it is made once.
    _TMRItemEntityInfo info;
    if (auto item = options_.platform->libraryItemWithSyncID(*identifier)) {
        info.persistentID = item->persistentID;
        info.albumPersistentID = item->albumPersistentID;
    }
    localEntityInfoCache_.setObjectForKey(info, *identifier);
    return info;
}

std::optional<std::string> TMRDaemonServer::localArtworkURLForItemWithPersistentID(uint64_t persistentID) {
    auto item = options_.platform->libraryItemWithPersistentID(persistentID);
    if (!item || !item->artworkToken || item->artworkToken->empty()) return std::nullopt;
    const std::string relative = platform::medialib::artworkRelativePathForToken(*item->artworkToken);
    if (relative.empty()) return std::nullopt;
    return options_.platform->originalArtworkDirectory() + "/" + relative;
}

std::optional<Bytes> TMRDaemonServer::localArtworkDataForItemWithPersistentID(uint64_t persistentID) {
    auto path = localArtworkURLForItemWithPersistentID(persistentID);
    if (!path) return std::nullopt;
    return readFile(*path);
}

// The cost is the picture's size, so the cache's total cost counts bytes, the unit of
// kTMRArtworkCacheTotalCostLimit.
void TMRDaemonServer::cacheArtworkDataWithDigest(const Bytes &data, const Bytes &digest) {
    artworkDataByDigestCache_.setObjectForKeyCost(data, digest, data.size());
}

std::optional<Bytes> TMRDaemonServer::cachedArtworkWithDigest(const std::optional<Bytes> &digest) {
    if (!digest || digest->empty()) return std::nullopt;
    return artworkDataByDigestCache_.objectForKey(*digest);
}

}  // namespace media
