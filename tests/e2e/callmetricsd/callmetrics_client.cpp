// A reporting client for the end-to-end test, as a process of its own: it
// opens a standalone session of client type 7, starts it, sends one
// message, prints "started" and waits to be killed.
//
//   callmetrics_test_client <session ID>

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/rtcreporting/client_session.h"
#include "platform/rtcreporting/rtcreporting.h"

using namespace platform;
namespace rtc = platform::rtcreporting;

int main(int argc, char **argv) {
    if (argc != 2) return 2;
    auto session = rtc::ClientSession::create();
    if (!session) return 1;
    session->setSessionInfo(Value(Value::Dictionary{{rtc::kRTCReportingSessionInfoClientType, Value(int64_t{7})},
                                                    {rtc::kRTCReportingSessionInfoSessionID,
                                                     Value(int64_t{std::atoll(argv[1])})}}));
    std::mutex mutex;
    std::condition_variable cv;
    bool started = false;
    std::optional<Value> backends;
    session->startConfig([&](std::optional<Value> names) {
        std::lock_guard lock(mutex);
        backends = names, started = true;
        cv.notify_all();
    });
    {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return started; });
    }
    if (!backends) {
        std::printf("no backends\n");
        return 1;
    }
    bool sent = false;
    session->sendMessage(Value(Value::Dictionary{{rtc::kRTCReportingMessageParametersCategory, Value(int64_t{4})},
                                                 {rtc::kRTCReportingMessageParametersType, Value(int64_t{1})},
                                                 {rtc::kRTCReportingMessageParametersPayload,
                                                  Value(Value::Dictionary{{"from", Value("client")}})}}),
                         [&](std::optional<std::string>) {
                             std::lock_guard lock(mutex);
                             sent = true;
                             cv.notify_all();
                         });
    {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return sent; });
    }
    std::printf("started %s\n", backends->description().c_str());
    std::fflush(stdout);
    for (;;) ::pause();
}
