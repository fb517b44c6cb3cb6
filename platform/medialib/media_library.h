#pragma once
// The device's media library service as accylinkd sees it: the device's own
// library and any shared ones, the radio library, and a music player that
// records what it was told to play. One store under the root holds it all,
// so the daemon, the control tool and tests see the same library.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/sqlite/store.h"

namespace platform::medialib {

// The store, under the root.
inline constexpr const char *kStorePath = "/var/mobile/Media/MediaLibrary/library.sqlitedb";
// Posted (distributed, no user info) after the control changed the library list or radio.
inline constexpr const char *kLibrariesChangedNotification = "com.ovrin.medialibrary.librariesChanged";

struct Library {
    std::string uniqueIdentifier;
    std::string name;
    bool isDevice = false;
    // Changes when the library's revisions can no longer be followed.
    std::string syncValidityToken;
};

// One thing the player was told to play, oldest first.
struct PlayRequest {
    std::string app;    // bundle identifier of the app that got the queue
    std::string queue;  // what was queued, as the caller described it
};

class Store {
  public:
    // Opens the store, making it with a device library when absent; nothing
    // when it cannot be had.
    static std::unique_ptr<Store> open();

    // Every library, the device library first.
    std::vector<Library> libraries();
    std::optional<Library> deviceLibrary();
    bool radioEnabled();

    // --- The player ---
    bool recordPlay(const PlayRequest &request);
    std::vector<PlayRequest> played();

    // --- The control (tests and the sample library) ---
    bool addSharedLibrary(const Library &library);
    bool removeLibrary(const std::string &uniqueIdentifier);
    bool setRadioEnabled(bool enabled);
    bool setSyncValidityToken(const std::string &uniqueIdentifier, const std::string &token);

  private:
    Store() = default;
    bool changed();
    sqlite::Db db_;
};

}  // namespace platform::medialib
