// The streaming extractor takes any bytes, split and resumed anywhere,
// without crashing, reading outside a buffer or writing outside its folder.
// The first four bytes choose the split, the suspension point and the
// options; a seed zip after them reaches the entries.
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>

#include "platform/archivecopier/sz_extractor.h"
#include "platform/log/log.h"

namespace {

using platform::archivecopier::SZExtractor;

// Never destroyed: the exit handler that removes it runs after statics die.
const std::string &root() {
    static const std::string *r = [] {
        char tmpl[] = "/tmp/corvel-szextractor-fuzz-XXXXXX";
        const char *made = mkdtemp(tmpl);
        platform::log::setStderrEnabled(false);
        auto *path = new std::string(made ? made : "/tmp/corvel-szextractor-fuzz");
        if (made) std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(root(), ec);
        });
        return path;
    }();
    return *r;
}

void wait(const std::function<void(std::function<void()>)> &call) {
    auto promise = std::make_shared<std::promise<void>>();
    auto future = promise->get_future();
    call([promise] { promise->set_value(); });
    future.wait();
}

// Supplies [from, to) in steps; false at the first refusal.
bool feed(SZExtractor &x, const uint8_t *data, size_t from, size_t to, size_t step) {
    for (size_t at = from; at < to; at += step) {
        bool ok = true;
        const size_t n = std::min(step, to - at);
        wait([&](std::function<void()> done) {
            x.supplyBytes({data + at, n}, [&ok, done](const std::optional<platform::Error> &e, bool) {
                ok = !e;
                done();
            });
        });
        if (!ok) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 4) return 0;
    const size_t step = 1 + data[0] * 7;
    const size_t cut = size_t(data[1]) * 256 + data[2];
    const uint8_t flags = data[3];
    data += 4;
    size -= 4;
    const std::string dest = root() + "/out";
    std::error_code ec;
    std::filesystem::remove_all(dest, ec);

    SZExtractor::Options options;
    if (flags & 1) {
        options.hashType = SZExtractor::HashType::kSHA1;
        options.expectedHashes = {std::string(40, '0'), std::string(40, 'a')};
        options.hashedChunkSize = 1 + (flags >> 2) * 97;
    }
    options.denyInvalidSymlinks = flags & 2;
    int64_t offset = 0;
    auto x = SZExtractor::create(dest, options, &offset);
    if (!x) return 0;
    const size_t stop = std::min(cut, size);
    if (feed(*x, data, 0, stop, step) && stop < size) {
        wait([&](std::function<void()> done) {
            x->suspendStream([&offset, done](int64_t at, const std::optional<platform::Error> &) {
                offset = at;
                done();
            });
        });
        x.reset();
        int64_t resumed = 0;
        x = SZExtractor::create(dest, options, &resumed);
        if (!x || resumed < 0 || size_t(resumed) > stop) std::abort();
        feed(*x, data, size_t(resumed), size, step);
    }
    wait([&](std::function<void()> done) { x->finishStream([done](const std::optional<platform::Error> &) { done(); }); });
    x.reset();
    // Nothing may land beside the destination.
    for (const auto &entry : std::filesystem::directory_iterator(root(), ec))
        if (entry.path().filename() != "out") std::abort();
    return 0;
}
