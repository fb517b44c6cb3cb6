#pragma once
// The HTTP half of the update-metrics upload: one POST of a JSON body,
// through the process's shared background session (deferred,
// discretionary) or a one-off ephemeral one, with the task's completion
// routed back to whoever started it.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/queue.h"
#include "platform/urlload/session.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace software::update {

inline constexpr const char *kEventSubmitterSessionIdentifier = "com.ovrin.UpdateMetrics.UMEventSubmitter";

class UMEventSubmitter : public std::enable_shared_from_this<UMEventSubmitter> {
  public:
    // The HTTP response (none on a transport failure) and the error.
    using Completion =
        std::function<void(const std::optional<platform::urlload::URLResponse> &, const std::optional<platform::Error> &)>;

    static std::shared_ptr<UMEventSubmitter> init();
    ~UMEventSubmitter();

    void submitEventDataToURLInBackgroundCompletionHandler(platform::Bytes data, const std::string &url,
                                                           bool background, Completion completion);
    // Options: "ProxySettings" and "URLSessionDelegate" are kept for the
    // submission; the platform's sessions take neither (they use the
    // system's proxies and check the server themselves).
    void submitEventDataToURLInBackgroundWithOptionsCompletionHandler(platform::Bytes data, const std::string &url,
                                                                      bool background,
                                                                      const platform::Value *options,
                                                                      Completion completion);

    // Session events, as the sessions' delegate passes them on.
    void URLSessionDidBecomeInvalidWithError(const std::shared_ptr<platform::urlload::URLSession> &session,
                                             const std::optional<platform::Error> &error);
    void URLSessionTaskDidCompleteWithError(const std::shared_ptr<platform::urlload::URLSession> &session,
                                            const std::shared_ptr<platform::urlload::URLSessionTask> &task,
                                            const std::optional<platform::Error> &error);

    // Submissions still waiting for their task's end.
    size_t pendingCount();

  private:
    UMEventSubmitter() = default;
    std::shared_ptr<platform::urlload::URLSession> _backgroundSession();
    std::shared_ptr<platform::urlload::URLSession> _defaultSession();

    std::shared_ptr<platform::dispatch::Queue> queue_;
    std::map<uint64_t, Completion> completionHandlers_;  // by the task's router identifier
    std::optional<platform::Value> options_;
};

}  // namespace software::update
