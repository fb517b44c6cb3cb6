// The usage bundles: loaded once per process, asked for their usage on every
// usage request, and purged on the phone's purge request.

#include <dirent.h>

#include <cerrno>
#include <cstring>

#include "companion/settings/tss_keyed_archiver_util.h"
#include "companion/settings/tss_server.h"
#include "companion/settings/tss_usage_bundle.h"
#include "platform/bundle/bundle.h"
#include "platform/bundle/plugin_directory.h"
#include "platform/codesign/code_signature.h"
#include "platform/devicefacts/os_variant.h"
#include "platform/paths/paths.h"

namespace companion {

namespace rt = platform::runtime;
using platform::Error;

namespace {

// The names in a directory, in the file system's order; false when it
// cannot be listed.
bool listDirectory(const std::string &path, std::vector<std::string> *names, Error *error) {
    DIR *dir = opendir(path.c_str());
    if (!dir) {
        *error = Error::make("NSPOSIXErrorDomain", errno, std::strerror(errno));
        return false;
    }
    while (const dirent *entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names->push_back(name);
    }
    closedir(dir);
    return true;
}

bool hasBundleExtension(const std::string &name) {
    const auto dot = name.rfind('.');
    return dot != std::string::npos && name.compare(dot + 1, std::string::npos, "bundle") == 0;
}

}  // namespace

const std::vector<rt::Id> &TSSQuibServer::allUsageBundleClasses() {
    std::call_once(usageBundlesOnce_, [this] { _loadUsageBundles(); });
    return usageBundleClasses_;
}

void TSSQuibServer::_loadUsageBundles() {
    std::vector<rt::Id> loaded;
    std::vector<std::string> directories = {kTSSUsageBundlesDirectory};
    // Internal tools' bundles only on the builds that carry them.
    if (platform::osvariant::hasInternalContent("com.ovrin.tikosystemsettings"))
        directories.push_back(kTSSInternalUsageBundlesDirectory);
    for (const std::string &directory : directories) {
        const std::string resolved = platform::paths::resolve(directory);
        std::vector<std::string> names;
        Error error;
        if (!listDirectory(resolved, &names, &error)) {
            log().notice("Error loading usage bundles from %s: %s", directory, error.localizedDescription());
            continue;
        }
        platform::bundle::addAllowedDirectory(resolved);
        for (const std::string &name : names) {
            const std::string path = directory + "/" + name;
            log().notice("Loading usage bundle at path: (%s)", path);
            if (!hasBundleExtension(name)) continue;
            const std::string bundlePath = resolved + "/" + name;
            // Code runs in this daemon only when its signature holds.
            const auto verdict = platform::codesign::VordlValidateSignatureAndCopyInfo(bundlePath, {}, nullptr);
            if (verdict != platform::codesign::kVordlSuccess) {
                log().error("Usage bundle (%s) is not validly signed: %s", path,
                            platform::codesign::VordlCopyErrorString(verdict));
                continue;
            }
            auto bundle = platform::bundle::Bundle::bundleWithPath(bundlePath);
            rt::Class *cls = bundle ? bundle->principalClass() : nullptr;
            if (!cls || !cls->conformsToProtocol(kTSSUsageBundleProtocol)) {
                log().notice("Principal class in bundle (%s) does not conform to expected protocol.", path);
                continue;
            }
            rt::Id instance = cls->createInstance();
            if (!instance) continue;
            log().notice("Initialized class %s", instance->description());
            loaded.push_back(std::move(instance));
        }
    }
    usageBundleClasses_ = std::move(loaded);
}

std::vector<std::shared_ptr<TSSUsageRespMsgBundleUsage>> TSSQuibServer::populateUsageBundles() {
    std::vector<std::shared_ptr<TSSUsageRespMsgBundleUsage>> records;
    for (const rt::Id &instance : allUsageBundleClasses())
        if (auto record = TSSBundleUsageForUsageBundle(instance, device_.localizedNameForIdentifier))
            records.push_back(std::move(record));
    return records;
}

void TSSQuibServer::handlePurgeUsageBundleReqMsg(const TSSProtobuf &protobuf) {
    // A purge deletes data on the wrist: only at its own phone's word.
    if (!isFromActivePairedDevice(protobuf)) {
        log().error("Dropping a purge from (%s): not the active paired phone",
                    protobuf->context() ? protobuf->context()->fromID() : std::string());
        return;
    }
    auto self = std::static_pointer_cast<TSSQuibServer>(shared_from_this());
    receiveRequestOnQueue<TSSUsagePurgeBundleReqMsg>(
        protobuf, usageQueue_,
        [self](const std::shared_ptr<TSSUsagePurgeBundleReqMsg> &request, const std::string &responseIdentifier) {
            rt::Id match;
            if (request->hasBundleIdentifier())
                for (const rt::Id &instance : self->allUsageBundleClasses())
                    if (rt::send<std::string>(instance, rt::selector("bundleIdentifier")) ==
                        *request->bundleIdentifier()) {
                        match = instance;
                        break;
                    }
            TSSUsagePurgeBundleRespMsg response;
            if (!match) {
                log().notice("Identifier not matching any known bundle");
            } else if (!rt::respondsToSelector(match, rt::selector("isPurgeable")) ||
                       !rt::send<bool>(match, rt::selector("isPurgeable"))) {
                log().notice("Bundle is not purgeable");
            } else if (!rt::respondsToSelector(match, rt::selector("purge"))) {
                log().notice("Bundle does not implement the purge method");
            } else {
                log().notice("Calling into bundle (%s) to ask it to purge", *request->bundleIdentifier());
                const rt::Id error = rt::send<rt::Id>(match, rt::selector("purge"));
                if (error) response.setError(TSSKeyedArchiverUtil::archiveObject(error));
            }
            log().notice("Replying: %s", response.description());
            self->sendResponseForRequestIdentifierBypassPairen(response, responseIdentifier, nullptr, false);
        });
}

}  // namespace companion
