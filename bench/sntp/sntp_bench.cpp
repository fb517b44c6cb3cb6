// One SNTP exchange (sntp_query_extended, to its callback) with the
// loopback NTP server against a raw 48-byte UDP round trip to the same
// server, in the same run. Counter sntp_over_udp: the exchange's time over
// the raw round trip's (goal: at most 2).

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "system/time/sntp/sntp.h"
#include "tests/support/ntp_test_server.h"
#include "tests/support/test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Fixture {
    corvel::testing::TempRoot &root = corvel::testing::processTempRoot();  // removed at exit
    std::unique_ptr<corvel::testing::NtpTestServer> server = corvel::testing::NtpTestServer::start();
    std::string port = std::to_string(server->port());
};

Fixture &fixture() {
    static Fixture *f = new Fixture;
    return *f;
}

double sntpExchange() {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    const auto start = Clock::now();
    sys::sntp_query_extended("127.0.0.1", fixture().port, false, 1, 2, 0,
                             [&](int32_t result, uint64_t, timeval, double, double, bool, const std::string &,
                                 const std::string &, int32_t) {
                                 if (result != sys::kSntpSuccess) std::abort();
                                 std::lock_guard lock(m);
                                 done = true;
                                 cv.notify_one();
                                 return false;
                             });
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done; });
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A socket made, a 48-byte request sent and its reply read, as the client
// does for one address, without any of its checks.
double rawRoundTrip() {
    const auto start = Clock::now();
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(fixture().server->port());
    ::connect(s, reinterpret_cast<sockaddr *>(&to), sizeof to);
    uint8_t request[48] = {0xE3, 0, 8};
    request[40] = 1;
    ::send(s, request, sizeof request, 0);
    pollfd p{s, POLLIN, 0};
    ::poll(&p, 1, 2000);
    uint8_t reply[256];
    if (::recv(s, reply, sizeof reply, 0) < 48) std::abort();
    ::close(s);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_SntpQueryExtended(benchmark::State &state) {
    for (auto _ : state) benchmark::DoNotOptimize(sntpExchange());
}

void BM_raw_UdpRoundTrip(benchmark::State &state) {
    for (auto _ : state) benchmark::DoNotOptimize(rawRoundTrip());
}

// Both in turn, so the ratio sees the same machine at the same moment.
void BM_SntpOverUdp(benchmark::State &state) {
    double sntp = 0, raw = 0;
    for (auto _ : state) {
        raw += rawRoundTrip();
        sntp += sntpExchange();
    }
    state.counters["sntp_over_udp"] = raw > 0 ? sntp / raw : 0;
}

BENCHMARK(BM_SntpQueryExtended)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_raw_UdpRoundTrip)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SntpOverUdp)->Unit(benchmark::kMicrosecond)->Iterations(2000);

}  // namespace

BENCHMARK_MAIN();
