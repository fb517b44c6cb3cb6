/*
 * Keeps one block list in two copies, a cloud record and a local preferences record, and settles
 * which is current each time the list is used. CMFReturnMostRecentBlockList() picks the newer copy
 * by revision, then by timestamp, and marks an older one stale. A change writes a fresh record
 * with the next revision to both copies; a lookup, or a change that turns out to be unnecessary,
 * only copies the newer record over a stale one. The state of a notify token tells whether the
 * list is empty.
 */
#include "companion/agents/blocklistmirror/cmf_block_list_store.h"

#include <algorithm>
#include <cmath>

#include "platform/cloudkv/cloud_kv.h"
#include "platform/notify/distributed.h"
#include "platform/notify/named.h"
#include "platform/prefs/prefs.h"

namespace companion {

using platform::Value;
using platform::commfilter::CMFItem;

const platform::log::Handle &blocklist_log() {
    static const platform::log::Handle h("com.ovrin.blocklistmirror", "BlockList");
    return h;
}

namespace {

struct Text {
    std::string s;
    std::string description() const { return s; }
};

// Both copies lie under the same identifier and key and differ only in their store. What comes
// back may be no dictionary, so users test for that first.
Value cloudRecord() { return platform::cloudkv::copyValue(kCMFBlockListAppIdentifier, kCMFBlockListStoreTopLevelKey); }
Value localRecord() { return platform::prefs::copyValue(kCMFBlockListAppIdentifier, kCMFBlockListStoreTopLevelKey); }

// A copy that is missing or has no revision counts as 0 and so loses to one that has been changed
// even once.
uint64_t revisionOf(const Value &record) {
    const Value *r = record.isDictionary() ? record.get(kCMFBlockListStoreRevisionKey) : nullptr;
    return r ? r->uintValue(0) : 0;
}

// Whole seconds since the reference date, the fraction dropped; 0 without a date.
int64_t secondsOf(const Value &record) {
    const Value *d = record.isDictionary() ? record.get(kCMFBlockListStoreRevisionTimestampKey) : nullptr;
    auto date = d ? d->asDate() : std::nullopt;
    // Infinite and NaN dates count as no date. The clamp keeps the cast defined, as int64_t ends
    // near 9.22e18. With fractions dropped, 100.2 and 100.9 are equal.
    if (!date || !std::isfinite(date->secondsSinceReference)) return 0;
    const double s = std::clamp(date->secondsSinceReference, -9.0e18, 9.0e18);
    return static_cast<int64_t>(s);
}

// The revision of a change. Held at the largest: wrapped to 0, every other
// copy would count as newer and undo the change; held, the timestamp decides.
uint64_t nextRevision(uint64_t revision) { return revision == UINT64_MAX ? revision : revision + 1; }

}  // namespace

std::string CMFRecordDescription(const Value &record) {
    const Value *revision = record.get(kCMFBlockListStoreRevisionKey);
    const Value *timestamp = record.get(kCMFBlockListStoreRevisionTimestampKey);
    const Value *array = record.get(kCMFBlockListStoreArrayKey);
    const auto *list = array ? array->asArray() : nullptr;
    return platform::format("[%@, %@, %p and %d items]", revision ? *revision : Value(), timestamp ? *timestamp : Value(),
                            static_cast<const void *>(list), list ? static_cast<int>(list->size()) : 0);
}

// Only the list is required: a missing or unexpected version or type is logged and the entries are
// read all the same. As items, entries that createWithDictionary() turns down are left out; as
// dictionaries, they are passed on as stored. Results are appended, so the caller empties the
// outputs first.
void ConvertDictionaryOnStoreToArray(const Value &record, bool asDictionaries, CMFItems *items,
                                     Value::Array *dictionaries) {
    const Value *version = record.get(kCMFBlockListStoreVersionKey);
    const Value *type = record.get(kCMFBlockListStoreTypeKey);
    const Value *array = record.get(kCMFBlockListStoreArrayKey);
    const auto *list = array ? array->asArray() : nullptr;
    if (!version || !type || !list)
        blocklist_log().error("_ConvertDictionaryOnStoreToArray missing parameters = version: %@, type: %@, list: %p",
                              version ? *version : Value(), type ? *type : Value(), static_cast<const void *>(list));
    if (version && version->isNumber() && version->realValue() > 1)
        blocklist_log().error("_ConvertDictionaryOnStoreToArray bad version: %@", *version);
    if (type && (!type->isString() || *type->asString() != kCMFBlockListStoreTypeValue))
        blocklist_log().error("_ConvertDictionaryOnStoreToArray bad type: %@, %@", *type,
                              Text{kCMFBlockListStoreTypeValue});
    if (!list) return;
    for (const auto &element : *list) {
        if (asDictionaries) {
            if (dictionaries) dictionaries->push_back(element);
        } else if (auto item = CMFItem::createWithDictionary(element)) {
            if (items) items->push_back(std::move(item));
        }
    }
}

// With revision 5 in the cloud and 3 locally, the cloud copy is taken and the local one marked
// stale. At 4 and 4 the later second decides; if that ties too, the local copy is taken and
// neither is stale. At most one flag is set, which repair() relies on to copy a record rather than
// build a new one.
void CMFReturnMostRecentBlockList(CMFBlockList &out, bool asDictionaries) {
    platform::cloudkv::synchronize(kCMFBlockListAppIdentifier);
    const Value k = cloudRecord();
    const Value p = localRecord();
    const uint64_t rk = revisionOf(k), rp = revisionOf(p);
    blocklist_log().info("_CMFReturnMostRecentBlockList = kvs:%@, prefs:%@",
                         Text{k.isDictionary() ? CMFRecordDescription(k) : "(null)"},
                         Text{p.isDictionary() ? CMFRecordDescription(p) : "(null)"});
    const Value *chosen = nullptr;
    out.localIsStale = out.cloudIsStale = false;
    if (rk > rp) {
        chosen = &k;
        out.localIsStale = true;
    } else if (rk < rp) {
        chosen = &p;
        out.cloudIsStale = true;
    } else {
        const int64_t sk = secondsOf(k), sp = secondsOf(p);
        blocklist_log().info("_CMFReturnMostRecentBlockList dates are equal ? %d", sk == sp ? 1 : 0);
        if (sk > sp) {
            chosen = &k;
            out.localIsStale = true;
        } else {
            chosen = &p;
            out.cloudIsStale = sk < sp;
        }
    }
    out.items.clear();
    out.dictionaries.clear();
    out.revision = 0;
    // With neither copy present, 0 against 0 on both tests picks the local value, which is no
    // dictionary, and the result is an empty list at revision 0.
    if (!chosen->isDictionary()) return;
    ConvertDictionaryOnStoreToArray(*chosen, asDictionaries, &out.items, &out.dictionaries);
    if (const Value *r = chosen->get(kCMFBlockListStoreRevisionKey); r && r->asUInt()) out.revision = *r->asUInt();
}

void CMFPostBlockListUpdated() {
    platform::Error error;
    if (!platform::notify::DistributedCenter::defaultCenter().post(platform::commfilter::kCMFBlockListUpdatedNotification,
                                                                  {}, &error))
        blocklist_log().error("Cannot post the block list's change: %@", error);
}

// Never destroyed, so the pointer captured by the cloud observer stays valid.
CommunicationsFilterBlockListStore &CommunicationsFilterBlockListStore::sharedInstance() {
    static auto *store = new CommunicationsFilterBlockListStore;
    return *store;
}

CommunicationsFilterBlockListStore::CommunicationsFilterBlockListStore() {
    // On the main queue, where requests and launch events change the same
    // flag and the list's notice is posted.
    cloudObserver_ = platform::notify::DistributedCenter::defaultCenter().addObserver(
        platform::cloudkv::kDidChangeExternallyNotification, platform::dispatch::Queue::main(),
        [this](const platform::notify::Notification &n) {
            const Value *store = n.userInfo.get(platform::cloudkv::kStoreKey);
            if (store && store->isString() && *store->asString() == kCMFBlockListAppIdentifier) _updateKVStoreItems();
        });
    platform::cloudkv::synchronize(kCMFBlockListAppIdentifier);
    platform::prefs::synchronize(kCMFBlockListAppIdentifier);
}

std::shared_ptr<CMFItem> CommunicationsFilterBlockListStore::_isItemInListBlockList(const CMFItem &item,
                                                                                    const CMFItems &list) {
    for (const auto &element : list)
        if (element && element->matches(item)) return element;
    return nullptr;
}

// The two flags choose the record. With both set, a new one is built from the list, the given
// revision and the present time. With one set, the list and revision arguments go unused: the
// other copy is read again and written over the stale one. True means that at least one copy was
// written.
bool CommunicationsFilterBlockListStore::_updateStoreRevisionUpdateKVSUpdateLocalItemsNeedConversion(
    const CMFBlockList &list, uint64_t revision, bool updateKVS, bool updateLocal, bool itemsNeedConversion) {
    if (!updateKVS && !updateLocal) return false;
    Value record;
    if (updateKVS && updateLocal) {
        Value::Array array;
        // The flag must tell which form the list was loaded in: items when true, dictionaries when
        // false. The other vector is empty after a load, so a wrong flag would store an empty
        // list.
        if (itemsNeedConversion)
            for (const auto &item : list.items) array.push_back(item->dictionaryRepresentation());
        else
            array = list.dictionaries;
        record = Value::dictionary();
        record.set(kCMFBlockListStoreVersionKey, 1);
        record.set(kCMFBlockListStoreArrayKey, Value(std::move(array)));
        record.set(kCMFBlockListStoreRevisionKey, revision);
        record.set(kCMFBlockListStoreRevisionTimestampKey, Value::Date::now());
        record.set(kCMFBlockListStoreTypeKey, kCMFBlockListStoreTypeValue);
    } else {
        // The stale copy takes the winner whole, timestamp included.
        record = updateKVS ? localRecord() : cloudRecord();
    }
    if (!record.isDictionary()) return false;
    blocklist_log().info("_updating Store to %@, updateKVS: %d, updateLocal: %d", Text{CMFRecordDescription(record)},
                         updateKVS ? 1 : 0, updateLocal ? 1 : 0);
    platform::Error error;
    bool written = false;
    if (updateKVS) {
        // The two writes are independent. If only the local one succeeds, say at revision 8
        // against the cloud's 7, the next load finds the cloud stale and a repair brings it up.
        if (platform::cloudkv::setValue(kCMFBlockListAppIdentifier, kCMFBlockListStoreTopLevelKey, record, &error))
            written = true;
        else
            blocklist_log().error("Cannot write the cloud copy: %@", error);
        platform::cloudkv::synchronize(kCMFBlockListAppIdentifier);
    }
    if (updateLocal) {
        if (platform::prefs::setValue(kCMFBlockListAppIdentifier, kCMFBlockListStoreTopLevelKey, record, &error))
            written = true;
        else
            blocklist_log().error("Cannot write the local copy: %@", error);
        platform::prefs::synchronize(kCMFBlockListAppIdentifier);
    }
    blocklist_log().info("store after updating %@, updateKVS:%d, updateLocal:%d", Text{CMFRecordDescription(record)},
                         updateKVS ? 1 : 0, updateLocal ? 1 : 0);
    return written;
}

void CommunicationsFilterBlockListStore::repair(const CMFBlockList &list, bool itemsNeedConversion) {
    _updateStoreRevisionUpdateKVSUpdateLocalItemsNeedConversion(list, list.revision, list.cloudIsStale,
                                                                list.localIsStale, itemsNeedConversion);
}

// The first call registers the token, then sets and posts whatever the state was. Later calls post
// only on a turn: going from no entries to one sets 0 and posts, going from one to two does
// nothing. The state is set before the post so that a listener woken by it reads the new value.
void CommunicationsFilterBlockListStore::updateEmptyFlag(bool empty) {
    const uint64_t wanted = empty ? 1 : 0;
    if (emptyToken_ < 0) {
        if (platform::notify::registerCheck(kCMFBlockListIsEmptyToken, &emptyToken_) != platform::notify::kStatusOK) {
            // Back to -1, so that the next call tries to register again.
            emptyToken_ = -1;
            blocklist_log().error("Cannot register %s", kCMFBlockListIsEmptyToken);
            return;
        }
        platform::notify::setState(emptyToken_, wanted);
        platform::notify::post(kCMFBlockListIsEmptyToken);
        return;
    }
    uint64_t state = 0;
    platform::notify::getState(emptyToken_, &state);
    if ((state != 0) != empty) {
        platform::notify::setState(emptyToken_, wanted);
        platform::notify::post(kCMFBlockListIsEmptyToken);
    }
}

bool CommunicationsFilterBlockListStore::addItemForAllServices(const CMFItem &item) {
    CMFBlockList list;
    CMFReturnMostRecentBlockList(list, false);
    bool added = false;
    if (list.items.size() > kCMFBlockListMaxItems) {
        blocklist_log().error("Block list is too large, greater than %d, not adding", static_cast<int>(kCMFBlockListMaxItems));
        updateEmptyFlag(list.items.empty());
        return false;
    }
    // An entry already there makes no new revision and returns false, so no change notice follows.
    if (_isItemInListBlockList(item, list.items)) {
        repair(list, true);
    } else {
        list.items.push_back(std::make_shared<CMFItem>(item));
        // A record that neither copy took changed nothing: the newer copy
        // is the one written, repaired into the other on the next access.
        added = _updateStoreRevisionUpdateKVSUpdateLocalItemsNeedConversion(list, nextRevision(list.revision), true, true,
                                                                        true);
        // Taken off again so that the empty flag below reflects what is stored.
        if (!added) list.items.pop_back();
    }
    updateEmptyFlag(list.items.empty());
    return added;
}

bool CommunicationsFilterBlockListStore::removeItemForAllServices(const CMFItem &item) {
    CMFBlockList list;
    CMFReturnMostRecentBlockList(list, false);
    bool removed = false;
    if (auto match = _isItemInListBlockList(item, list.items)) {
        const CMFItem found = *match;
        // The copy shares the item pointers but has its own vector, so erasing leaves list as
        // loaded; it replaces list only once a write has succeeded. What goes is each entry equal
        // to the one found, duplicates included.
        CMFBlockList changed = list;
        std::erase_if(changed.items, [&](const std::shared_ptr<CMFItem> &e) { return *e == found; });
        removed =
            _updateStoreRevisionUpdateKVSUpdateLocalItemsNeedConversion(changed, nextRevision(list.revision), true, true, true);
        if (removed) list = std::move(changed);
    } else {
        repair(list, true);
    }
    updateEmptyFlag(list.items.empty());
    return removed;
}

// A lookup can write too: a stale copy found on the way is brought up to date, without a new
// revision.
bool CommunicationsFilterBlockListStore::isItemInList(const CMFItem &item) {
    CMFBlockList list;
    CMFReturnMostRecentBlockList(list, false);
    const bool found = _isItemInListBlockList(item, list.items) != nullptr;
    repair(list, true);
    return found;
}

CMFBlockList CommunicationsFilterBlockListStore::_copyItems(bool asDictionaries) {
    CMFBlockList list;
    CMFReturnMostRecentBlockList(list, asDictionaries);
    repair(list, !asDictionaries);
    return list;
}

CMFItems CommunicationsFilterBlockListStore::copyAllItems() { return _copyItems(false).items; }

// Entries as stored, including those that copyAllItems() leaves out because no item can be made of
// them.
Value::Array CommunicationsFilterBlockListStore::copyAllItemsAsDictionaries() { return _copyItems(true).dictionaries; }

// Repairs neither copy: a stale one is left for a later lookup, listing or change. The notice goes
// out without comparing the list to its earlier state.
void CommunicationsFilterBlockListStore::_updateKVStoreItems() {
    const Value k = cloudRecord();
    blocklist_log().info("_updateKVStoreItems store %@", Text{k.isDictionary() ? CMFRecordDescription(k) : "(null)"});
    CMFBlockList list;
    CMFReturnMostRecentBlockList(list, false);
    updateEmptyFlag(list.items.empty());
    CMFPostBlockListUpdated();
}

void CommunicationsFilterBlockListStore::_storeDidChangeExternally() {
    blocklist_log().info("_storeDidChangeExternally - maunally synchronizing and triggering update");
    platform::cloudkv::synchronize(kCMFBlockListAppIdentifier);
    // A load synchronizes only the cloud store, so the preferences are brought in here.
    platform::prefs::synchronize(kCMFBlockListAppIdentifier);
    _updateKVStoreItems();
}

}  // namespace companion
