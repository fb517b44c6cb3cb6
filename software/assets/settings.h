#pragma once
// The daemon's built-in settings: server URLs, audiences, the device
// certificate authority and the limits. They live in one property list
// under the data root, which the daemon writes with these defaults when it
// is absent; a key missing from the file takes its default.

#include <cstdint>
#include <string>

namespace software {

inline constexpr const char *kASSettingsPath = "/etc/corvel/catalogfetchd/settings.plist";

struct ASSettings {
    // Empty: no catalog server is set up, and a refresh answers 10.
    std::string productionCatalogBaseURL;
    std::string productionSystemAssetBaseURL;
    std::string internalServerURL = "https://assets-internal.catalog.ovrin.example";
    std::string internalSystemAssetBaseURL = "https://assets-internal.catalog.ovrin.example/systemassets";
    std::string parentTrainName;
    std::string trainName;
    std::string signedResponseServerURL = "https://catalog-redirect.ovrin.example/assets";
    // Where outcomes of signed catalog requests are reported (HTTPS only;
    // the report path is appended).
    std::string analyticsReportBaseURL = "https://analytics.ovrin.example";
    std::string customerAudience = "01c1d682-6e8f-4908-b724-5501fe3f5e5c";
    std::string internalAudience = "0c88076f-c292-4dad-95e7-304db9d29d34";
    // The device certificate authority added to a catalog's chain (PEM or
    // DER file, a device path), and where development anchors may come from.
    std::string deviceCertificateAuthorityPath = "/etc/corvel/catalogfetchd/device-ca.pem";
    std::string developmentAnchorsFolder = "/etc/corvel/catalogfetchd/development-anchors";
    // Plain HTTP for catalogs and signed-response URLs.
    bool allowInsecureHTTP = false;
    uint64_t maxCatalogBytes = 32ull * 1024 * 1024;
    // Seconds the daemon waits for the free-space, cache-delete and
    // content-cache answers.
    double platformWaitSeconds = 60;
    // Seconds a download waits for each answer of the streaming extractor.
    double extractorWaitSeconds = 120;
    // Seconds before a dropped transfer's first retry (each further retry
    // waits twice as long before it), taken when a download session is made.
    double downloadRetrySeconds = 1;
    // First-generation archives go through the store download service
    // (corvel-storedownloadd) instead of the daemon's own URL sessions.
    bool useStoreDownloadService = false;

    // The settings under the current data root (the defaults written there
    // when the file is missing).
    static ASSettings current();
};

}  // namespace software
