#pragma once
// Carries the backends' HTTP requests: each request's body goes into a
// container file of the storage root, and a background transfer session
// uploads it later, under power and network conditions, even after the
// daemon has gone. Nobody waits for the answer: the completion runs at once.
//
// The storage root is a folder of the daemon's own (0700) under the data
// root; container files are made exclusively, never through a link, and the
// clean-up at start never follows one.

#include <memory>
#include <optional>
#include <string>

#include "diagnostics/reporting/rtc_reporting_backend.h"
#include "platform/urlload/background_session.h"

namespace diagnostics {

inline constexpr const char *kRTCStorageRoot = "/var/db/callmetricsd/rtcstorage";
inline constexpr const char *kRTCContainerExtension = "rtcdiag";

class ReportingSessionConnectivityHelper : public ReportingSessionConnectivityInterface,
                                           public platform::urlload::BackgroundSessionDelegate,
                                           public std::enable_shared_from_this<ReportingSessionConnectivityHelper> {
  public:
    // The helper of a session; without the background transfer service its
    // requests are dropped (and logged).
    static std::shared_ptr<ReportingSessionConnectivityHelper> create();
    ~ReportingSessionConnectivityHelper() override;

    static platform::urlload::URLSessionConfiguration privateURLSessionConfig();
    void postURLRequestWithCompletionHandlerCompletion(const platform::urlload::URLRequest &request,
                                                       PostCompletion completion) override;
    // Running transfers go on; no more events come.
    void invalidate();
    std::string description() const;

    void backgroundTaskDidWriteData(const platform::urlload::BackgroundTaskInfo &task, int64_t bytesWritten,
                                    int64_t totalBytesWritten, int64_t totalBytesExpected) override;

    // The storage root as this machine names it, made when missing (0700).
    static std::string storageRootFolder();
    // Deletes every container file below the root (names ending in
    // ".rtcdiag" in any case), links never followed.
    static void cleanupStorageRootFolder();
    static std::string composeUniqueContainerURL();
    static bool deleteContainerAtURL(const std::string &path);

  private:
    ReportingSessionConnectivityHelper() = default;

    std::string identifier_;
    std::shared_ptr<platform::urlload::BackgroundSession> _privateURLSession;
};

}  // namespace diagnostics
