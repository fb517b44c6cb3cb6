#pragma once
// A folder inside an app's data container, held open by its descriptor.
// The app can write its container, so it may put a link where one of the
// daemon's folders goes; the daemon reaches its folders from the
// container's own one name at a time, never following a link, and makes,
// writes, reads and removes inside them only through the descriptor.

#include <optional>
#include <string>

#include "platform/value/error.h"
#include "platform/value/value.h"

namespace companion {

class ACDContainerFolder {
  public:
    // The folder `path` (one of the path functions' folders for
    // `container`, so beginning with it), each missing folder on the way
    // made when `create`. None when a name on the way is a link or not a
    // folder, or is missing and not to be made.
    static std::optional<ACDContainerFolder> open(const std::string &container, const std::string &path, bool create,
                                                  platform::Error *error = nullptr);

    ACDContainerFolder(ACDContainerFolder &&other) noexcept;
    ACDContainerFolder &operator=(ACDContainerFolder &&other) noexcept;
    ACDContainerFolder(const ACDContainerFolder &) = delete;
    ACDContainerFolder &operator=(const ACDContainerFolder &) = delete;
    ~ACDContainerFolder();

    // The folder of that plain name inside this one, made when `create`.
    std::optional<ACDContainerFolder> folder(const std::string &name, bool create,
                                             platform::Error *error = nullptr) const;
    // Whether anything (a link too) has that name here.
    bool containsItem(const std::string &name) const;
    // Removes the item and, for a folder, what it holds; links are removed,
    // never followed. Reports nothing.
    void removeItem(const std::string &name) const;
    // The item's path through this folder's descriptor: whatever the path
    // it was reached by now names, it resolves here.
    std::string descriptorPath(const std::string &name) const;

  private:
    explicit ACDContainerFolder(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace companion
