#pragma once
// The options of a daemon that hosts plug-in bundles:
//
//   <name> --allow FOLDER... BUNDLE...
//
// Each --allow names a folder the bundles may be loaded from; every other
// word is a bundle. Both are device paths, resolved under the data root.

#include <string>
#include <vector>

namespace platform::launch {

struct BundleHostOptions {
    std::vector<std::string> allowed;  // as given
    std::vector<std::string> bundles;  // as given, in order

    // Takes the option words (DaemonFrame::setOptions); false for bad use:
    // --allow without its folder, an empty word or any other option.
    bool parse(const std::vector<std::string> &words);
    // The allowed folders, resolved: what bundle::setAllowedDirectories
    // takes, so that code comes from these folders and nowhere else.
    std::vector<std::string> resolvedFolders() const;
};

}  // namespace platform::launch
