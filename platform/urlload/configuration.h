#pragma once
// How a URL session loads: a plain structure the caller fills before making
// the session (the session keeps its own copy).
//
// Sessions never store cookies, credentials or cached responses: every
// request goes to the network and sends only the headers it carries.

#include <map>
#include <string>

#include "platform/urlload/request.h"

namespace platform::urlload {

struct URLSessionConfiguration {
    static URLSessionConfiguration defaultSessionConfiguration();
    static URLSessionConfiguration ephemeralSessionConfiguration();
    // A background session: its tasks wait for connectivity instead of
    // failing, may be retried, and may be discretionary. It lives in the
    // process that made it; only one live session per identifier.
    static URLSessionConfiguration backgroundSessionConfigurationWithIdentifier(std::string identifier);

    std::string identifier;  // background sessions only
    bool isBackground = false;

    // Background: tasks start only on Wi-Fi and external power.
    bool discretionary = false;
    bool allowsCellularAccess = true;
    // Tasks wait (and say so) while the network is not there, instead of
    // failing at once. Background sessions always wait.
    bool waitsForConnectivity = false;
    // Background: tasks wait for external power.
    bool requiresExternalPower = false;

    double timeoutIntervalForRequest = 60;       // seconds without progress
    double timeoutIntervalForResource = 604800;  // seconds for the whole task, waiting included

    URLRequestCachePolicy requestCachePolicy = URLRequestCachePolicy::UseProtocolCachePolicy;
    std::map<std::string, std::string> HTTPAdditionalHeaders;
    int HTTPMaximumConnectionsPerHost = 6;
    // Redirects to anything but https fail with kURLErrorUnsupportedURL.
    bool redirectsRequireHTTPS = false;

    // Background data tasks that fail on the way (connection lost, no
    // connection, time-out) start again, up to the limit, after an interval
    // that doubles each time.
    bool allowsBackgroundDataTaskRetry = false;
    int backgroundRetryLimit = 3;
    double backgroundRetryInterval = 1.0;

    // Kept for the caller; nothing here tells these apart.
    URLRequestNetworkServiceType networkServiceType = URLRequestNetworkServiceType::Default;
    bool allowsWCA = true;
    bool prefersInfrastructureWiFi = false;
    bool HTTPShouldUsePipelining = false;
    std::string sourceApplicationBundleIdentifier;
    std::string sourceApplicationSecondaryIdentifier;

    std::string description() const;
};

}  // namespace platform::urlload
