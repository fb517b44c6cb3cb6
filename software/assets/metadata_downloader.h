#pragma once
// ASAssetMetadataDownloader: one conditional GET of a catalog over a URL
// session, its answer turned into the daemon's error codes; and the HTTP
// helpers of catalog and asset requests.

#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "platform/urlload/session.h"
#include "software/assets/as_support.h"

namespace software {

// (body, last-modified date, error): data on success, nothing at all for 304.
using ASMetadataCompletion =
    std::function<void(const std::optional<Bytes> &, const std::optional<Value::Date> &, const std::optional<Error> &)>;

class ASAssetMetadataDownloader : public platform::urlload::URLSessionDelegate,
                                  public std::enable_shared_from_this<ASAssetMetadataDownloader> {
  public:
    // The process's one downloader (its background sessions are the process's).
    static std::shared_ptr<ASAssetMetadataDownloader> shared();

    void downloadMetadataFromURLWithOptionsIfNewerThanCompletionHandler(const URL &url, const Value &options,
                                                                        std::optional<Value::Date> ifNewerThan,
                                                                        ASMetadataCompletion completion);
    platform::urlload::URLSessionConfiguration sessionConfigurationWithIdentifier(const std::string &identifier,
                                                                                  const Value &options) const;
    static Error _translateError(const Error &error);
    static std::optional<Value::Date> _lastModifiedDateFromResponse(const platform::urlload::URLResponse &response);
    double defaultNetworkTimeout() const;
    void setDefaultNetworkTimeout(double seconds);

    // Session delegate.
    void URLSessionDataTaskDidReceiveResponseCompletionHandler(
        const std::shared_ptr<platform::urlload::URLSession> &session,
        const std::shared_ptr<platform::urlload::URLSessionDataTask> &task,
        const platform::urlload::URLResponse &response,
        std::function<void(platform::urlload::URLSessionResponseDisposition)> completionHandler) override;
    void URLSessionDataTaskDidReceiveData(const std::shared_ptr<platform::urlload::URLSession> &session,
                                          const std::shared_ptr<platform::urlload::URLSessionDataTask> &task,
                                          const Bytes &data) override;
    void URLSessionTaskDidCompleteWithError(const std::shared_ptr<platform::urlload::URLSession> &session,
                                            const std::shared_ptr<platform::urlload::URLSessionTask> &task,
                                            const std::optional<Error> &error) override;
    void URLSessionTaskIsWaitingForConnectionWithError(const std::shared_ptr<platform::urlload::URLSession> &session,
                                                       const std::shared_ptr<platform::urlload::URLSessionTask> &task,
                                                       const Error &reason) override;

  private:
    ASAssetMetadataDownloader();
    std::shared_ptr<platform::urlload::URLSession> _sessionForOptions(const Value &options);
    void finish(uint64_t task, const std::optional<Bytes> &data, const std::optional<Value::Date> &date,
                const std::optional<Error> &error);

    std::shared_ptr<platform::dispatch::Queue> _queue;
    std::map<uint64_t, Bytes> _data;
    std::map<uint64_t, ASMetadataCompletion> _completions;
    std::map<uint64_t, std::optional<Error>> _early;  // set when a task ended at its response
    std::map<std::string, std::shared_ptr<platform::urlload::URLSession>> _sessions;
    double _defaultNetworkTimeout = 30;
    uint64_t _maxBytes;
};

std::optional<Value::Date> ASDateForHTTPDateString(std::string_view text);
std::string ASHTTPDateStringForDate(Value::Date date);
platform::urlload::URLRequest ASMetadataRequestForURL(const URL &url, const std::string &method);
std::optional<platform::urlload::URLRequest> ASHTTPDownloadRequestForURL(
    const URL &assetURL, const std::string &assetType, const std::string *queuingServiceURL, const std::string *token,
    const std::string &priority, const std::string *version, Error *error);
bool ASStartOffsetFromContentRange(std::string_view value, int64_t *offset);

}  // namespace software
