#include "software/assets/metadata_downloader.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "platform/base/numeric.h"
#include "platform/urlload/errors.h"
#include "software/assets/settings.h"

namespace software {

namespace ul = platform::urlload;

std::shared_ptr<ASAssetMetadataDownloader> ASAssetMetadataDownloader::shared() {
    // Never destroyed: its sessions call it from their threads until exit.
    static const auto *d = new std::shared_ptr<ASAssetMetadataDownloader>(new ASAssetMetadataDownloader());
    return *d;
}

ASAssetMetadataDownloader::ASAssetMetadataDownloader()
    : _queue(platform::dispatch::Queue::createSerial("com.ovrin.FetchAsset.ASAssetMetadataDownloader")),
      _maxBytes(ASSettings::current().maxCatalogBytes) {}

double ASAssetMetadataDownloader::defaultNetworkTimeout() const {
    double d = 0;
    _queue->sync([&] { d = _defaultNetworkTimeout; });
    return d;
}

void ASAssetMetadataDownloader::setDefaultNetworkTimeout(double seconds) {
    _queue->sync([&] { _defaultNetworkTimeout = seconds; });
}

ul::URLSessionConfiguration ASAssetMetadataDownloader::sessionConfigurationWithIdentifier(const std::string &identifier,
                                                                                          const Value &options) const {
    auto c = ul::URLSessionConfiguration::backgroundSessionConfigurationWithIdentifier(identifier);
    c.allowsWCA = false;
    FALOG(kASLogDebug, "allows WCA %d, cellular %d", int(c.allowsWCA), 1);
    c.timeoutIntervalForResource = 30;
    c.requestCachePolicy = ul::URLRequestCachePolicy::ReloadIgnoringLocalCacheData;
    c.allowsCellularAccess = true;
    const Value *client = options.get("Client");
    c.discretionary = !(client && client->isString());
    if (client && client->isString()) c.sourceApplicationBundleIdentifier = *client->asString();
    c.redirectsRequireHTTPS = !ASSettings::current().allowInsecureHTTP;
    return c;
}

std::shared_ptr<ul::URLSession> ASAssetMetadataDownloader::_sessionForOptions(const Value &options) {
    std::string identifier = "com.ovrin.FetchAsset.asset-metadata-downloads";
    if (const Value *client = options.get("Client"); client && client->isString()) identifier += ":" + *client->asString();
    auto it = _sessions.find(identifier);
    if (it != _sessions.end() && !it->second->isInvalidated()) return it->second;
    FALOG(kASLogDebug, "creating session %@", identifier);
    auto session = ul::URLSession::sessionWithConfigurationDelegateDelegateQueue(
        sessionConfigurationWithIdentifier(identifier, options), shared_from_this(), _queue);
    if (session) _sessions[identifier] = session;
    return session;
}

void ASAssetMetadataDownloader::downloadMetadataFromURLWithOptionsIfNewerThanCompletionHandler(
    const URL &url, const Value &options, std::optional<Value::Date> ifNewerThan, ASMetadataCompletion completion) {
    _queue->sync([&] {
        const ASSettings settings = ASSettings::current();
        _maxBytes = settings.maxCatalogBytes;
        // Catalogs come over HTTPS; plain HTTP only where a setting allows it.
        if (url.scheme() != "https" && !(url.scheme() == "http" && settings.allowInsecureHTTP)) {
            Error e = _FetchAssetCreateError(10, nullptr, "server URL (%@) must use https", url);
            _queue->async([completion, e] { completion(std::nullopt, std::nullopt, e); });
            return;
        }
        double timeout = _defaultNetworkTimeout;
        if (const Value *t = options.get("Timeout"); t && t->isNumber()) timeout = t->realValue();
        FALOG(kASLogDebug, "starting metadata download");
        ul::URLRequest request(url);
        request.setValueForHTTPHeaderField("FetchAsset/1.1", "User-Agent");
        if (timeout > 0) request.setTimeoutInterval(timeout);
        if (ifNewerThan) request.setValueForHTTPHeaderField(ASHTTPDateStringForDate(*ifNewerThan), "If-Modified-Since");
        auto session = _sessionForOptions(options);
        auto task = session ? session->dataTaskWithRequest(request) : nullptr;
        if (!task) {
            FALOG(kASLogError, "unable to create asset metadata download task");
            Error e = _FetchAssetCreateError(-1, nullptr, "unable to create asset metadata download task");
            _queue->async([completion, e] { completion(std::nullopt, std::nullopt, e); });
            return;
        }
        _data[task->taskIdentifier()] = {};
        _completions[task->taskIdentifier()] = completion;
        task->resume();
    });
}

void ASAssetMetadataDownloader::finish(uint64_t task, const std::optional<Bytes> &data,
                                       const std::optional<Value::Date> &date, const std::optional<Error> &error) {
    auto it = _completions.find(task);
    if (it == _completions.end()) return;
    auto completion = std::move(it->second);
    _completions.erase(it);
    completion(data, date, error);
}

void ASAssetMetadataDownloader::URLSessionDataTaskDidReceiveResponseCompletionHandler(
    const std::shared_ptr<ul::URLSession> &, const std::shared_ptr<ul::URLSessionDataTask> &task,
    const ul::URLResponse &response, std::function<void(ul::URLSessionResponseDisposition)> completionHandler) {
    const int status = response.statusCode();
    FALOG(kASLogDebug, "metadata download receieved response (status=%ld)", long(status));
    const uint64_t id = task->taskIdentifier();
    if (status >= 400) {
        FALOG(kASLogNotice, "server error for %@ (status %ld)", response.url(), long(status));
        Error e = _FetchAssetCreateError(status == 404 ? 29 : 27, nullptr, "HTTP status %lu", (unsigned long)status);
        // The caller hears the reason before the cancelled task ends.
        finish(id, std::nullopt, std::nullopt, e);
        return completionHandler(ul::URLSessionResponseDisposition::Cancel);
    }
    if (status == 304) {
        finish(id, std::nullopt, std::nullopt, std::nullopt);
        return completionHandler(ul::URLSessionResponseDisposition::Cancel);
    }
    const int64_t length = response.expectedContentLength();
    if (length > 0 && uint64_t(length) > _maxBytes) {
        finish(id, std::nullopt, std::nullopt,
               _FetchAssetCreateError(27, nullptr, "catalog larger than %llu bytes", _maxBytes));
        return completionHandler(ul::URLSessionResponseDisposition::Cancel);
    }
    completionHandler(ul::URLSessionResponseDisposition::Allow);
}

void ASAssetMetadataDownloader::URLSessionDataTaskDidReceiveData(const std::shared_ptr<ul::URLSession> &,
                                                                 const std::shared_ptr<ul::URLSessionDataTask> &task,
                                                                 const Bytes &data) {
    auto it = _data.find(task->taskIdentifier());
    if (it == _data.end()) {
        FALOG(kASLogError, "received data for task with no data");
        task->cancel();
        return;
    }
    if (it->second.size() + data.size() > _maxBytes) {
        _data.erase(it);
        finish(task->taskIdentifier(), std::nullopt, std::nullopt,
               _FetchAssetCreateError(27, nullptr, "catalog larger than %llu bytes", _maxBytes));
        return task->cancel();
    }
    it->second.insert(it->second.end(), data.begin(), data.end());
}

void ASAssetMetadataDownloader::URLSessionTaskDidCompleteWithError(const std::shared_ptr<ul::URLSession> &,
                                                                   const std::shared_ptr<ul::URLSessionTask> &task,
                                                                   const std::optional<Error> &error) {
    FALOG(kASLogDebug, "metadata download completed, success=%d", int(!error));
    const uint64_t id = task->taskIdentifier();
    Bytes body;
    if (auto it = _data.find(id); it != _data.end()) {
        body = std::move(it->second);
        _data.erase(it);
    }
    if (error) return finish(id, std::nullopt, std::nullopt, _translateError(*error));
    auto response = task->response();
    finish(id, body, response ? _lastModifiedDateFromResponse(*response) : std::nullopt, std::nullopt);
}

void ASAssetMetadataDownloader::URLSessionTaskIsWaitingForConnectionWithError(
    const std::shared_ptr<ul::URLSession> &, const std::shared_ptr<ul::URLSessionTask> &, const Error &) {
    FALOG(kASLogNotice, "metadata download is waiting");
}

Error ASAssetMetadataDownloader::_translateError(const Error &error) {
    if (error.domain() == kFetchAssetErrorDomain) return error;
    int64_t code = -1;
    if (error.domain() == ul::kURLErrorDomain) {
        switch (error.code()) {
            case ul::kURLErrorTimedOut: code = 30; break;
            case ul::kURLErrorNotConnectedToInternet: code = 26; break;
            case ul::kURLErrorBadServerResponse:
            case ul::kURLErrorRedirectToNonExistentLocation:
            case ul::kURLErrorResourceUnavailable:
            case ul::kURLErrorHTTPTooManyRedirects:
            case ul::kURLErrorNetworkConnectionLost: code = 27; break;
            default: code = 3; break;
        }
    }
    return _FetchAssetCreateErrorWithText(kFetchAssetErrorDomain, code, &error, error.localizedDescription());
}

std::optional<Value::Date> ASAssetMetadataDownloader::_lastModifiedDateFromResponse(const ul::URLResponse &response) {
    auto header = response.valueForHTTPHeaderField("Last-Modified");
    if (!header) {
        FALOG(kASLogDebug, "No value for key %@", "Last-Modified");
        return std::nullopt;
    }
    return ASDateForHTTPDateString(*header);
}

std::optional<Value::Date> ASDateForHTTPDateString(std::string_view text) {
    static const char *const kFormats[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                                           "%a %b %d %H:%M:%S %Y"};
    const std::string s(text);
    for (const char *format : kFormats) {
        std::tm tm{};
        const char *end = ::strptime(s.c_str(), format, &tm);
        if (!end || *end != '\0') continue;
        const time_t t = ::timegm(&tm);
        if (t == time_t(-1)) continue;
        return Value::Date::fromUnixTime(double(t));
    }
    FALOG(kASLogNotice, "Could not convert date string %@", s);
    return std::nullopt;
}

std::string ASHTTPDateStringForDate(Value::Date date) {
    const time_t t = time_t(platform::truncatedInt64(date.unixTime()));
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
}

ul::URLRequest ASMetadataRequestForURL(const URL &url, const std::string &method) {
    ul::URLRequest r(url);
    r.setHTTPMethod(method);
    return r;
}

std::optional<ul::URLRequest> ASHTTPDownloadRequestForURL(const URL &assetURL, const std::string &assetType,
                                                          const std::string *queuingServiceURL,
                                                          const std::string *token, const std::string &priority,
                                                          const std::string *version, Error *error) {
    if (!queuingServiceURL) return ul::URLRequest(assetURL);
    auto q = URL::fromString(*queuingServiceURL);
    if (!q || q->host().empty() || q->scheme().empty()) {
        Error e = _FetchAssetCreateError(10, nullptr, "Queuing service URL '%@' is not a valid URL", *queuingServiceURL);
        setError(error, e);
        return std::nullopt;
    }
    ul::URLRequest r(*q);
    r.setValueForHTTPHeaderField("FetchAsset/1.1", "User-Agent");
    r.setValueForHTTPHeaderField(assetURL.absoluteString(), "X-Ovrin-PXDownloadQueue-Destination");
    if (token) r.setValueForHTTPHeaderField(*token, "X-Ovrin-PXDownloadQueue-Token");
    r.setValueForHTTPHeaderField(priority == "DownloadPriorityHigh" ? "2" : "1", "X-Ovrin-PXDownloadQueue-Request-Type");
    if (version) r.setValueForHTTPHeaderField(*version, "X-Ovrin-PXDownloadQueue-Requested-Version");
    Value id = _ASCopyPreferenceValue("QueuewellUniqueID");
    if (!id.isString()) {
        id = Value(Value::Uuid::random().string());
        _ASSetPreferenceValue("QueuewellUniqueID", id);
    }
    r.setValueForHTTPHeaderField(*id.asString(), "X-Ovrin-PXDownloadQueue-ID");
    r.setValueForHTTPHeaderField(assetType, "X-Ovrin-PXDownloadQueue-Asset-Type");
    return r;
}

bool ASStartOffsetFromContentRange(std::string_view value, int64_t *offset) {
    if (value.substr(0, 6) != "bytes ") return false;
    const std::string rest(value.substr(5));
    const char *p = rest.c_str();
    while (*p == ' ' || *p == '\t') ++p;
    // Offsets are decimal: a leading 0 or 0x does not change the base.
    if (*p < '0' || *p > '9') return false;
    char *end = nullptr;
    errno = 0;
    const long long n = std::strtoll(p, &end, 10);
    if (end == p || errno == ERANGE || n < 0 || *end != '-') return false;
    if (offset) *offset = n;
    return true;
}

}  // namespace software
