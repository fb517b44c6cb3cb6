/*
 * Sorts option words into allowed folders and bundles, stopping at the first bad word, and
 * resolves the folders only when asked.
 */
#include "platform/launch/bundle_host_options.h"

#include "platform/paths/paths.h"

namespace platform::launch {

bool BundleHostOptions::parse(const std::vector<std::string> &words) {
    for (size_t i = 0; i < words.size(); ++i) {
        if (words[i] == "--allow") {
            // The next word is taken as the folder whatever it is, even with a leading dash.
            if (++i >= words.size()) return false;
            allowed.push_back(words[i]);
        } else if (!words[i].empty() && words[i][0] != '-') {
            bundles.push_back(words[i]);
        } else {
            return false;
        }
    }
    return true;
}

std::vector<std::string> BundleHostOptions::resolvedFolders() const {
    std::vector<std::string> folders;
    for (const auto &f : allowed) folders.push_back(paths::resolve(f));
    return folders;
}

}  // namespace platform::launch
