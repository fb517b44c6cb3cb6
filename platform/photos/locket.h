#pragma once
// The wrist photos framework's view of the synced album: the shared locket
// and its reader, the sync's status, and the snapshot helper. All of them
// live on the main queue. From first use, the locket and the sync info
// follow the sync's cross-process notifications (locket_store.h) and post
// their own on the default centre:
//   TPTOLocketDidChangeNotification            object: the locket
//   TPTOSyncInfoSyncStatusChangedNotification  object: the sync info;
//                                              user info {TPTOSyncInfoSyncStatusKey: bool}

#include <functional>
#include <memory>
#include <vector>

#include "platform/photos/locket_store.h"
#include "platform/ui/foundation.h"

namespace platform::photos {

using ui::Id;
using ui::QFObject;

inline constexpr const char *TPTOLocketDidChangeNotification = "TPTOLocketDidChangeNotification";
inline constexpr const char *TPTOSyncInfoSyncStatusChangedNotification = "TPTOSyncInfoSyncStatusChangedNotification";
inline constexpr const char *TPTOSyncInfoSyncStatusKey = "TPTOSyncInfoSyncStatusKey";

// What the locket held when it was last read.
class TPTOLocketReader : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(TPTOLocketReader, QFObject)
    int64_t numberOfTotalPhotos() const { return int64_t(contents_.photos.size()); }
    const std::vector<LocketPhoto> &photos() const { return contents_.photos; }
    uint64_t revision() const { return contents_.revision; }
    void _setContents(LocketContents contents) { contents_ = std::move(contents); }

  private:
    LocketContents contents_;
};

class TPTOLocket : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(TPTOLocket, QFObject)
    // Read at first use; also starts the shared sync info.
    static std::shared_ptr<TPTOLocket> sharedLocket();
    std::shared_ptr<TPTOLocketReader> reader() const { return reader_; }
    // Reads the file again; posts the change when its revision moved.
    // Answers whether it did.
    bool _reload();
    // Drops the shared locket and its registration (tests).
    static void _reset();
    ~TPTOLocket() override;

  private:
    std::shared_ptr<TPTOLocketReader> reader_ = std::make_shared<TPTOLocketReader>();
    int token_ = -1;
};

class TPTOSyncInfo : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(TPTOSyncInfo, QFObject)
    static std::shared_ptr<TPTOSyncInfo> sharedSyncInfo();
    bool isSyncing() const { return syncing_; }
    // Reads the sync's state; posts the change when it differs.
    void _refresh();
    static void _reset();
    ~TPTOSyncInfo() override;

  private:
    bool syncing_ = false;
    int token_ = -1;
};

// Runs work once the framework's pending updates are in: the locket caught
// up with what the sync wrote (a change posted first). finished is false
// only when the shared locket is gone by then.
class TPTOSnapshotService : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(TPTOSnapshotService, QFObject)
    static std::shared_ptr<TPTOSnapshotService> sharedService();
    // On the main queue's next turn.
    void performAfterPendingUpdates(const std::function<void(bool finished)> &work);
};

}  // namespace platform::photos
