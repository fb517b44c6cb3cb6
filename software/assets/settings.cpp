#include "software/assets/settings.h"

#include <filesystem>

#include "platform/paths/paths.h"
#include "platform/value/plist.h"

namespace software {

ASSettings ASSettings::current() {
    ASSettings s;
    const std::string path = platform::paths::resolve(kASSettingsPath);
    auto file = platform::plist::readFile(path);
    auto str = [&](const char *key, std::string &out) {
        if (file)
            if (const auto *v = file->get(key); v && v->isString()) out = *v->asString();
    };
    if (!file) {
        platform::Value d = platform::Value::dictionary();
        d.set("ProductionCatalogBaseURL", s.productionCatalogBaseURL);
        d.set("ProductionSystemAssetBaseURL", s.productionSystemAssetBaseURL);
        d.set("InternalServerURL", s.internalServerURL);
        d.set("InternalSystemAssetBaseURL", s.internalSystemAssetBaseURL);
        d.set("ParentTrainName", s.parentTrainName);
        d.set("TrainName", s.trainName);
        d.set("SignedResponseServerURL", s.signedResponseServerURL);
        d.set("AnalyticsReportBaseURL", s.analyticsReportBaseURL);
        d.set("CustomerAudience", s.customerAudience);
        d.set("InternalAudience", s.internalAudience);
        d.set("DeviceCertificateAuthorityPath", s.deviceCertificateAuthorityPath);
        d.set("DevelopmentAnchorsFolder", s.developmentAnchorsFolder);
        d.set("AllowInsecureHTTP", s.allowInsecureHTTP);
        d.set("MaxCatalogBytes", s.maxCatalogBytes);
        d.set("PlatformWaitSeconds", s.platformWaitSeconds);
        d.set("ExtractorWaitSeconds", s.extractorWaitSeconds);
        d.set("DownloadRetrySeconds", s.downloadRetrySeconds);
        d.set("UseStoreDownloadService", s.useStoreDownloadService);
        // Only where there is none: a file that does not read (a slip in a
        // hand edit) keeps what its owner wrote, and the defaults serve.
        std::error_code ec;
        if (std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::not_found &&
            platform::paths::makeDirectories(path.substr(0, path.rfind('/'))))
            platform::plist::writeFileAtomically(path, d, platform::plist::Format::Xml);
        return s;
    }
    str("ProductionCatalogBaseURL", s.productionCatalogBaseURL);
    str("ProductionSystemAssetBaseURL", s.productionSystemAssetBaseURL);
    str("InternalServerURL", s.internalServerURL);
    str("InternalSystemAssetBaseURL", s.internalSystemAssetBaseURL);
    str("ParentTrainName", s.parentTrainName);
    str("TrainName", s.trainName);
    str("SignedResponseServerURL", s.signedResponseServerURL);
    str("AnalyticsReportBaseURL", s.analyticsReportBaseURL);
    str("CustomerAudience", s.customerAudience);
    str("InternalAudience", s.internalAudience);
    str("DeviceCertificateAuthorityPath", s.deviceCertificateAuthorityPath);
    str("DevelopmentAnchorsFolder", s.developmentAnchorsFolder);
    if (const auto *v = file->get("AllowInsecureHTTP")) s.allowInsecureHTTP = v->boolValue();
    if (const auto *v = file->get("MaxCatalogBytes"); v && v->asUInt()) s.maxCatalogBytes = *v->asUInt();
    if (const auto *v = file->get("PlatformWaitSeconds"); v && v->asReal() && *v->asReal() > 0)
        s.platformWaitSeconds = *v->asReal();
    if (const auto *v = file->get("ExtractorWaitSeconds"); v && v->asReal() && *v->asReal() > 0)
        s.extractorWaitSeconds = *v->asReal();
    if (const auto *v = file->get("DownloadRetrySeconds"); v && v->asReal() && *v->asReal() > 0)
        s.downloadRetrySeconds = *v->asReal();
    if (const auto *v = file->get("UseStoreDownloadService")) s.useStoreDownloadService = v->boolValue();
    return s;
}

}  // namespace software
