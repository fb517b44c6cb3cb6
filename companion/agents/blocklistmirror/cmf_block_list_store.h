#pragma once
// The block list in two copies: the local copy in the agent's own
// preferences (domain kCMFBlockListAppIdentifier) and the cloud copy in its
// standard preferences, which the platform keeps in step with the cloud
// key-value store of the same identifier. Every access reads both, takes
// the newer record (revision, then timestamp in whole seconds) and repairs
// the stale copy by copying the winner whole.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/commfilter/cmf_item.h"
#include "platform/log/log.h"
#include "platform/value/value.h"

namespace companion {

inline constexpr const char *kCMFBlockListAppIdentifier = "com.ovrin.blocklistmirror";
inline constexpr const char *kCMFBlockListStoreTopLevelKey = "__kCMFBlockListStoreTopLevelKey";
inline constexpr const char *kCMFBlockListStoreVersionKey = "__kCMFBlockListStoreVersionKey";
inline constexpr const char *kCMFBlockListStoreArrayKey = "__kCMFBlockListStoreArrayKey";
inline constexpr const char *kCMFBlockListStoreRevisionKey = "__kCMFBlockListStoreRevisionKey";
inline constexpr const char *kCMFBlockListStoreRevisionTimestampKey = "__kCMFBlockListStoreRevisionTimestampKey";
inline constexpr const char *kCMFBlockListStoreTypeKey = "__kCMFBlockListStoreTypeKey";
inline constexpr const char *kCMFBlockListStoreTypeValue = "__kCMFBlockListStoreTypeValue";
inline constexpr const char *kCMFBlockListIsEmptyToken = "_CMFBlockListIsEmptyToken";
inline constexpr size_t kCMFBlockListMaxItems = 1000;

const platform::log::Handle &blocklist_log();

using CMFItems = std::vector<std::shared_ptr<platform::commfilter::CMFItem>>;

// What one load gives: the list (items, or their dictionaries), the chosen
// record's revision, and which copy is stale.
struct CMFBlockList {
    CMFItems items;
    platform::Value::Array dictionaries;
    uint64_t revision = 0;
    bool localIsStale = false;
    bool cloudIsStale = false;
};

// Reads both records and chooses (the loading rule above).
void CMFReturnMostRecentBlockList(CMFBlockList &out, bool asDictionaries);
// A stored record as a list; warns about missing parts, a version above 1
// or another type and reads what is there. Outside input: never fails.
void ConvertDictionaryOnStoreToArray(const platform::Value &record, bool asDictionaries, CMFItems *items,
                                     platform::Value::Array *dictionaries);
// "[revision, timestamp, 0x… and n items]".
std::string CMFRecordDescription(const platform::Value &record);

class CommunicationsFilterBlockListStore {
  public:
    static CommunicationsFilterBlockListStore &sharedInstance();

    bool addItemForAllServices(const platform::commfilter::CMFItem &item);
    bool removeItemForAllServices(const platform::commfilter::CMFItem &item);
    bool isItemInList(const platform::commfilter::CMFItem &item);
    CMFItems copyAllItems();
    platform::Value::Array copyAllItemsAsDictionaries();

    CMFBlockList _copyItems(bool asDictionaries);
    static std::shared_ptr<platform::commfilter::CMFItem> _isItemInListBlockList(
        const platform::commfilter::CMFItem &item, const CMFItems &list);
    // list: items (converted when itemsNeedConversion) or dictionaries.
    // Whether the record reached at least one of the copies named.
    bool _updateStoreRevisionUpdateKVSUpdateLocalItemsNeedConversion(const CMFBlockList &list, uint64_t revision,
                                                                     bool updateKVS, bool updateLocal,
                                                                     bool itemsNeedConversion);
    // The cloud copy changed elsewhere: the list is read again, the empty flag
    // set and the change notice posted.
    void _updateKVStoreItems();
    void _storeDidChangeExternally();

  private:
    CommunicationsFilterBlockListStore();
    void updateEmptyFlag(bool empty);
    void repair(const CMFBlockList &list, bool itemsNeedConversion);

    int emptyToken_ = -1;
    uint64_t cloudObserver_ = 0;
};

// Posts the library's block-list-updated notice.
void CMFPostBlockListUpdated();

}  // namespace companion
