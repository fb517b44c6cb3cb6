#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform::paths {

// The canonical path of every component of path resolved (realpath(3)),
// or nothing when a component does not exist. When path lies below
// canonicalBase, itself canonical, only the components under it are looked
// at, one lstat each, unless one is a link: readers of many files inside one
// resolved folder (every app of a registry) save most of the system calls.
std::optional<std::string> canonical(const std::string &path, std::string_view canonicalBase = {});

}  // namespace platform::paths
