#pragma once
// A connectivity delegate for tests: it keeps every request a backend hands
// it and answers with the status the test sets, as the server would, so the
// backends' handling of server answers (which the real helper never
// reports) can be driven. Its completion runs on the caller's thread before
// the post returns, as the helper's does.

#include <mutex>
#include <vector>

#include "diagnostics/reporting/rtc_reporting_backend.h"

namespace diagnostics::testing {

class RecordingDelegate : public ReportingSessionConnectivityInterface {
  public:
    void postURLRequestWithCompletionHandlerCompletion(const platform::urlload::URLRequest &request,
                                                       PostCompletion completion) override {
        int status;
        std::optional<Bytes> answer;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
            status = status_;
            answer = answer_;
        }
        if (!completion) return;
        if (status == 0) {
            completion(std::nullopt, std::nullopt, std::nullopt);
            return;
        }
        completion(answer, platform::urlload::URLResponse(request.url(), status, "HTTP/1.1", {}), std::nullopt);
    }
    // 0: no answer at all (the background helper's way).
    void setStatus(int status) {
        std::lock_guard lock(mutex_);
        status_ = status;
    }
    void setAnswer(std::optional<Bytes> answer) {
        std::lock_guard lock(mutex_);
        answer_ = std::move(answer);
    }
    std::vector<platform::urlload::URLRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        requests_.clear();
    }

  private:
    mutable std::mutex mutex_;
    std::vector<platform::urlload::URLRequest> requests_;
    int status_ = 0;
    std::optional<Bytes> answer_;
};

}  // namespace diagnostics::testing
