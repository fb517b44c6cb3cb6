/*
 * Finds plug-in objects on disk and talks to them only by selector, so it needs none of their C++
 * types. usages() and purge() run load() first and then walk the same instances_, while
 * instances() does not load and is empty until one of them has. Answers are not kept: each call
 * asks the objects again.
 */
#include "tests/support/usage_bundle_loader.h"

#include <dirent.h>

#include "platform/archive/error_object.h"
#include "platform/bundle/bundle.h"
#include "platform/bundle/plugin_directory.h"
#include "platform/paths/paths.h"

namespace corvel::testing {

namespace rt = platform::runtime;

void UsageBundleLoader::load() {
    if (loaded_) return;
    // Set before the scan, so bundles must be in place by the first call; a folder that was
    // missing then is not looked at again.
    loaded_ = true;
    for (const char *directory : {"/System/Library/UsageBundles", "/OvrinInternal/Library/UsageBundles"}) {
        const std::string resolved = platform::paths::resolve(directory);
        DIR *dir = ::opendir(resolved.c_str());
        if (!dir) continue;
        // The names are collected and the folder closed before any bundle is loaded. They stay in
        // the order readdir gives, which is not sorted.
        std::vector<std::string> names;
        while (const dirent *e = ::readdir(dir)) names.emplace_back(e->d_name);
        ::closedir(dir);
        platform::bundle::addAllowedDirectory(resolved);
        for (const auto &name : names) {
            // The last dot decides: "A.b.bundle" is taken, "A.bundle.old" is not, and "." and ".."
            // drop out with an empty extension.
            const auto dot = name.rfind('.');
            if (dot == std::string::npos || name.substr(dot + 1) != "bundle") continue;
            auto bundle = platform::bundle::Bundle::bundleWithPath(resolved + "/" + name);
            rt::Class *cls = bundle ? bundle->principalClass() : nullptr;
            if (!cls || !cls->conformsToProtocol("TSSUsageBundleProtocol")) continue;
            // A failed creation is dropped here, so instances_ holds no null object.
            if (rt::Id instance = cls->createInstance()) instances_.push_back(std::move(instance));
        }
    }
}

std::vector<UsageBundleLoader::Usage> UsageBundleLoader::usages() {
    load();
    std::vector<Usage> out;
    for (const auto &instance : instances_) {
        Usage u;
        u.bundleIdentifier = rt::send<std::string>(instance, rt::selector("bundleIdentifier"));
        if (u.bundleIdentifier.empty()) continue;
        // The name and isPurgeable are optional and are asked for only if the object responds.
        // bundleIdentifier and usagesInBytes are sent without asking, relying on the protocol
        // check in load().
        if (rt::respondsToSelector(instance, rt::selector("localizedDisplayName")))
            u.name = rt::send<std::string>(instance, rt::selector("localizedDisplayName"));
        if (u.name.empty()) u.name = u.bundleIdentifier;
        u.purgeable = rt::respondsToSelector(instance, rt::selector("isPurgeable")) &&
                      rt::send<bool>(instance, rt::selector("isPurgeable"));
        auto dictionary = std::dynamic_pointer_cast<rt::QFDictionary>(
            rt::send<rt::Id>(instance, rt::selector("usagesInBytes")));
        // No dictionary leaves the whole bundle out, whereas an empty one keeps it with no
        // categories. Below, a value that is not a number loses only its own entry.
        if (!dictionary) continue;
        for (const auto &[key, value] : dictionary->entries())
            if (auto number = std::dynamic_pointer_cast<rt::QFNumber>(value))
                u.categories.emplace_back(key, number->unsignedIntegerValue());
        out.push_back(std::move(u));
    }
    return out;
}

// Collects from every bundle and returns the first match. A bundle that gives no usage dictionary
// is not found here, though purge() still finds it.
std::optional<UsageBundleLoader::Usage> UsageBundleLoader::usageOf(const std::string &bundleIdentifier) {
    for (auto &u : usages())
        if (u.bundleIdentifier == bundleIdentifier) return u;
    return std::nullopt;
}

UsageBundleLoader::PurgeOutcome UsageBundleLoader::purge(const std::string &bundleIdentifier) {
    load();
    PurgeOutcome outcome;
    for (const auto &instance : instances_) {
        if (rt::send<std::string>(instance, rt::selector("bundleIdentifier")) != bundleIdentifier) continue;
        outcome.found = true;
        outcome.purgeable = rt::respondsToSelector(instance, rt::selector("isPurgeable")) &&
                            rt::send<bool>(instance, rt::selector("isPurgeable"));
        outcome.implementsPurge = rt::respondsToSelector(instance, rt::selector("purge"));
        // The flags are already filled in, so the caller can tell which condition kept purge from
        // being sent.
        if (!outcome.purgeable || !outcome.implementsPurge) return outcome;
        // Only a returned QFError counts as a failure; null or any other object leaves error
        // empty.
        if (auto error = std::dynamic_pointer_cast<platform::archive::QFError>(
                rt::send<rt::Id>(instance, rt::selector("purge"))))
            outcome.error = error->error();
        return outcome;
    }
    return outcome;
}

}  // namespace corvel::testing
