#include "accounts/agent/usage_reporting.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include "platform/analytics/usage_dashboard.h"

namespace accounts {
namespace {

using platform::Value;

std::once_flag gStartOnce;
std::shared_ptr<platform::analytics::UsageDashboardClient> gClient;

// The process's name (at most 255 bytes), or none once it has gone.
std::optional<std::string> processName(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/comm";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char buffer[256];
    ssize_t n = ::read(fd, buffer, 255);
    ::close(fd);
    if (n <= 0) return std::nullopt;
    std::string name(buffer, static_cast<size_t>(n));
    while (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
}

}  // namespace

int serverOperationCode(const std::string &method) {
    static const std::pair<const char *, int> kEndings[] = {
        {".authenticate", 1},         {".getMyInfo", 2},  {".findPerson", 3},  {".fetchBreadcrumbEk", 4},
        {".saveBreadcrumbEk", 5},     {".createCert", 6}, {".downloadCertComplete", 7},
        {".fetchCert", 8},            {".revokeCert", 9}, {".disconnect", 10},
    };
    for (const auto &[ending, number] : kEndings) {
        if (method.ends_with(ending)) return number;
    }
    return 100;
}

std::string optionKeysText(const Value::Dictionary &options) {
    std::vector<std::string> keys;
    for (const auto &[key, value] : options) keys.push_back(key);
    std::stable_sort(keys.begin(), keys.end(),
                     [](const std::string &a, const std::string &b) { return ::strcasecmp(a.c_str(), b.c_str()) < 0; });
    std::string out;
    for (const std::string &key : keys) {
        if (!out.empty()) out += ',';
        out += key;
    }
    return out;
}

void startUsageReporting() {
    gClient = platform::analytics::UsageDashboardClient::create();
    gClient->activate();
}

void sendUsageReport(const Value::Dictionary &record) {
    std::call_once(gStartOnce, startUsageReporting);
    Value::Dictionary copy = record;
    copy["_cat"] = Value(kUsageReportCategory);
    gClient->logJSON(Value(std::move(copy)));
}

void reportCommand(int64_t command, const Value::Dictionary *options, pid_t pid) {
    if (pid == 0) return;
    Value::Dictionary record{{"_op", Value("NBX")}, {"command", Value(command)}};
    if (auto name = processName(pid)) record["pid"] = Value(std::move(*name));
    if (options && !options->empty()) {
        std::string keys = optionKeysText(*options);
        if (!keys.empty()) record["optionKeys"] = Value(std::move(keys));
    }
    sendUsageReport(record);
}

void reportServerResult(const std::optional<std::string> &method, bool success) {
    if (!method) return;
    std::call_once(gStartOnce, startUsageReporting);
    const int command = serverOperationCode(*method);
    // Every server call sends one of these few records: each one's payload
    // is made once, not written out as JSON at every call. A payload once
    // made stays where it is (none is ever removed), so it is sent from
    // there rather than from a copy.
    static std::mutex made;
    static std::map<std::pair<int, bool>, platform::Bytes> payloads;
    const platform::Bytes *kept = nullptr;
    {
        std::lock_guard lock(made);
        if (auto it = payloads.find({command, success}); it != payloads.end()) kept = &it->second;
    }
    if (kept) {
        gClient->logPrepared(*kept);
        return;
    }
    std::optional<platform::Bytes> payload;
    {
        Value::Dictionary record{{"_op", Value("ServerResult")},
                                 {"success", Value(success)},
                                 {"command", Value(static_cast<int64_t>(command))}};
        Value::Dictionary categorized = record;
        categorized["_cat"] = Value(kUsageReportCategory);
        payload = platform::analytics::UsageDashboardClient::preparedPayload(Value(std::move(categorized)));
        if (!payload) return sendUsageReport(record);  // which says why it is dropped
        std::lock_guard lock(made);
        payloads.emplace(std::make_pair(command, success), *payload);
    }
    gClient->logPrepared(*payload);
}

}  // namespace accounts
