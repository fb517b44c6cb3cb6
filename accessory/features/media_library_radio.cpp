// The radio library: the recent stations as playlist records with made-up
// identifiers (group number above, station number below), every one again
// on each pass, up to a limit.

#include <algorithm>

#include "accessory/features/media_library.h"
#include "accessory/session/logging.h"
#include "accessory/session/port.h"
#include "accessory/session/preferences.h"
#include "platform/base/format.h"

namespace accessory {
namespace {

using platform::medialib::StationGroup;

// Fetches the recent stations from the platform store and sends them to the accessory as playlist
// records. The fetch runs on a global queue, then hands its result to libraryUpdateQ_, where the
// held list is replaced and sent, while the starting call waits for a bounded time. If the wait
// runs out, the list already held is sent instead. A change of the radio library starts the same
// pass again through libraryUpdateQ_.
constexpr int kCategory = kAcp2LogCategoryMediaLibrary;

template <class... A>
void note(std::string_view fmt, const A &...args) {
    Acp2Log(kCategory, "#media", fmt, args...);
}

// Zero, a negative number or a missing preference gives 25; larger values are capped to fit 32
// bits.
uint32_t stationLimit() {
    const int64_t limit = Acp2CopyPreferenceValue(kAcp2LinkPreferencesDomain, "MaxVeerStations").intValue(0);
    return limit < 1 ? 25u : static_cast<uint32_t>(std::min<int64_t>(limit, 0xFFFFFFFF));
}

}  // namespace

void Acp2MediaLibraryInfo::_beginRadioLibraryUpdates() {
    if (libraryType_ != kAcp2MediaLibraryRadio) return;
    auto context = context_.lock();
    if (!context || !context->radioIsEnabled() || isShuttingDown_) {
        note("%s:%d Don't send RadioLibraryUpdates, not enabled or shuttingDown", "_beginRadioLibraryUpdates", __LINE__);
        return;
    }
    // Shared with the fetch block, because that block may still open the signal after the wait
    // below has timed out and this method has returned.
    auto answered = std::make_shared<Acp2MediaSignal>();
    std::weak_ptr<Acp2MediaLibraryInfo> weak = weak_from_this();
    std::weak_ptr<Acp2MediaLibrary> weakContext = context;
    // The fetch can't run on libraryUpdateQ_: _radioLibraryChanged calls this method on that
    // queue, which then stays blocked in waitFor.
    platform::dispatch::Queue::global()->async([weak, weakContext, answered] {
        auto store = platform::medialib::Store::open();
        auto groups = store ? store->stationGroups() : std::vector<StationGroup>{};
        auto self = weak.lock();
        auto feature = weakContext.lock();
        auto connection = feature ? feature->connection() : nullptr;
        // An answer for a connection or radio library that went is dropped.
        if (self && feature && !feature->isShuttingDown() && feature->radioIsEnabled() && connection &&
            !connection->ShuttingDown() && !self->isShuttingDown_) {
            self->libraryUpdateQ_->async([self, groups = std::move(groups)]() mutable {
                // Tested again because updates may have been switched off or shutdown begun while
                // the block sat in the queue.
                if (!self->enableLibraryUpdate_ || self->isShuttingDown_) return;
                self->setStationsGroupList(std::move(groups));
                self->_sendRadioLibraryUpdates();
            });
        }
        // Opened even when the answer was dropped, so the waiting caller doesn't sit out the full
        // bound.
        answered->open();
    });
    if (!answered->waitFor(transferStartBound())) {
        Acp2LogWarning(kCategory, "#media", "%s:%d WARNING: no radio stations within the %lld ms wait, sending those held",
                       "_beginRadioLibraryUpdates", __LINE__, static_cast<long long>(transferStartBound().count()));
        // A late answer isn't cancelled; it can still queue its own pass with the fresh list.
        if (enableLibraryUpdate_ && !isShuttingDown_) {
            auto self = shared_from_this();
            libraryUpdateQ_->async([self] { self->_sendRadioLibraryUpdates(); });
        }
    }
}

void Acp2MediaLibraryInfo::_sendRadioLibraryUpdates() {
    if (updatesGoing()) return;
    const uint32_t limit = stationLimit();
    auto port = connection_ ? connection_->port() : nullptr;
    // Half the packet size, clamped before the cast so that it can't wrap in 16 bits. A maximum of
    // 4096 gives 2048; without a port it is 32767.
    const uint16_t threshold =
        static_cast<uint16_t>(std::min<uint32_t>(port ? port->MaxPacketSize() : 0xFFFF, 0xFFFF) / 2);
    const auto groups = stationsGroupList();
    size_t stations = 0;
    for (const StationGroup &group : groups) stations += group.stations.size();
    // With 40 stations and a limit of 25 the total is 25, and reaching that count flushes the last
    // message.
    const auto total = static_cast<uint32_t>(std::min<size_t>(limit, stations));
    std::vector<uint64_t> properties;
    if (const platform::Value *list = request_.dbUpdateList.get("PlaylistProperty"); list && list->asArray())
        for (const platform::Value &v : *list->asArray())
            if (auto n = v.asUInt()) properties.push_back(*n);

    // Created before the loop so that a list without stations still yields one message, with count
    // and total 0 and the reset flag set.
    auto pending = Acp2Message::createMsgWithID(kAcp2MsgMediaLibraryUpdate);
    uint32_t count = 0;
    bool resetDue = true;
    std::vector<std::shared_ptr<Acp2MediaSignal>> none;
    // Only the first message of a pass carries the reset flag. Clearing pending makes the loop
    // create a new message only when another record needs one.
    auto send = [&] {
        _sendOutMessage(pending, platform::format("%d", count), &none, resetDue, count, total);
        pending = nullptr;
        resetDue = false;
    };
    bool full = false;
    for (size_t g = 0; g < groups.size() && !full; ++g) {
        for (size_t s = 0; s < groups[g].stations.size(); ++s) {
            if (count >= limit) {
                full = true;
                break;
            }
            ++count;
            if (updatesGoing()) break;
            if (!properties.empty()) {
                if (!pending) pending = Acp2Message::createMsgWithID(kAcp2MsgMediaLibraryUpdate);
                auto record = pending->allocAndAddGroupWithID(3);
                for (uint64_t property : properties) {
                    if (!record) break;
                    // Packs the identifier that _startPlaybackOfRadioStation takes apart: g = 1
                    // and s = 2 give 0x0000000200000003.
                    if (property == 0) record->allocAndAddParamIDWithU64Data(0, uint64_t{g + 1} << 32 | (s + 1));
                    // The number runs on across groups, and its width follows the limit, not the
                    // number of stations: the seventh is "07" with a limit of 25 and "007" with
                    // 200.
                    if (property == 1)
                        record->allocAndAddParamIDWithQFString(
                            1, platform::format(limit > 99 ? "%03u %s - %s" : "%02u %s - %s", count,
                                                groups[g].stations[s], groups[g].title));
                    if (property == 6) record->allocAndAddParamIDWithU8Data(6, 1);
                }
            }
            // The size is tested after the record is added, so a message may pass the threshold by
            // up to one record.
            if (pending && enableLibraryUpdate_ && (count == total || pending->getRawMsgLength() > threshold)) send();
        }
    }
    if (pending && enableLibraryUpdate_) send();
}

void Acp2MediaLibraryInfo::_radioLibraryChanged() {
    if (!enableLibraryUpdate_ || isShuttingDown_) return;
    auto self = shared_from_this();
    // The strong reference keeps the object alive until the block has run.
    libraryUpdateQ_->async([self] {
        if (self->updatesGoing()) return;
        self->_beginRadioLibraryUpdates();
    });
}

}  // namespace accessory
