/*
 * Keeps a process-wide table of handlers and turns their answers into records, each packed as a
 * 200-byte header followed by its data. Collecting copies the table under its lock, runs each
 * handler on its own queue and parses the bytes that came back in time. The first handler added
 * also registers for the dump notification, whose callback collects, writes a property list and
 * then announces it. The table's lock is not held while handlers run, so a handler may itself add
 * or remove handlers.
 */
#include "platform/statedump/statedump.h"

#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/log/log.h"
#include "platform/notify/named.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"

namespace platform::statedump {
namespace {

const log::Handle &logger() {
    static const log::Handle h("com.ovrin.platform", "statedump");
    return h;
}

struct Entry {
    std::shared_ptr<dispatch::Queue> queue;
    Handler handler;
};

// Never destroyed: a dump may be asked for while the process exits.
struct State {
    std::mutex mutex;
    // Starts at 1 so that 0 stays free as addHandler's refusal. Handles only grow, so the map's
    // key order is the order of adding.
    uint64_t next = 1;
    std::map<uint64_t, Entry> handlers;
    bool listening = false;
    int token = 0;
    std::shared_ptr<dispatch::Queue> queue;
};

State &state() {
    static State *s = new State;
    return *s;
}

// Copies no terminator and checks no bound: the caller has made sure the text is shorter than
// kTextSize and the field is already zeroed.
void putText(uint8_t *at, const std::string &text) { std::memcpy(at, text.data(), text.size()); }

// The search stops at the field's 64 bytes, so an unterminated text gives nullopt instead of
// running on into the next field.
std::optional<std::string> getText(const uint8_t *at) {
    const void *end = std::memchr(at, 0, kTextSize);
    if (!end) return std::nullopt;
    return std::string(reinterpret_cast<const char *>(at), static_cast<const uint8_t *>(end) - at);
}

void writeDump() {
    Value::Array records;
    for (const StateRecord &r : collect()) {
        records.push_back(Value(Value::Dictionary{{"title", Value(r.title)},
                                                  {"kind", Value(uint64_t{r.kind})},
                                                  {"decoderName", Value(r.decoderName)},
                                                  {"decoderTag", Value(r.decoderTag)},
                                                  {"data", Value(r.data)}}));
    }
    const std::string path = dumpPath();
    Error error;
    // The written notification goes out only after both steps succeed, so whoever waits for it
    // finds a finished file.
    if (!paths::makeDirectories(paths::resolve(kDumpFolder), 0700) ||
        !plist::writeFileAtomically(path, Value(std::move(records)), plist::Format::Binary, &error)) {
        logger().error("cannot write the state dump %s: %@", path, error);
        return;
    }
    logger().info("state dump written to %s", path);
    notify::post(kDumpWrittenNotification);
}

// Once per process, when the first handler comes.
void listenLocked(State &s) {
    if (s.listening) return;
    s.listening = true;
    s.queue = dispatch::Queue::createSerial("com.ovrin.platform.statedump");
    uint32_t status = notify::registerDispatch(kDumpNotification, &s.token, s.queue, [](int) { writeDump(); });
    if (status != notify::kStatusOK) logger().error("cannot listen for state dump requests (%u)", status);
}

}  // namespace

Bytes makeRecord(const StateRecord &record) {
    for (const std::string *t : {&record.decoderName, &record.decoderTag, &record.title})
        if (t->size() >= kTextSize || t->find('\0') != std::string::npos) return {};
    if (record.data.size() > kMaxDataSize) return {};
    // The zero fill supplies the padding and terminators of the three texts. Three bytes of data
    // give 200 + 3 = 203 bytes.
    Bytes out(kHeaderSize + record.data.size(), 0);
    const uint32_t length = static_cast<uint32_t>(record.data.size());
    std::memcpy(out.data(), &record.kind, 4);
    std::memcpy(out.data() + 4, &length, 4);
    putText(out.data() + 8, record.decoderName);
    putText(out.data() + 8 + kTextSize, record.decoderTag);
    putText(out.data() + 8 + 2 * kTextSize, record.title);
    if (!record.data.empty()) std::memcpy(out.data() + kHeaderSize, record.data.data(), record.data.size());
    return out;
}

std::optional<StateRecord> parseRecord(const uint8_t *bytes, size_t size) {
    if (!bytes || size < kHeaderSize) return std::nullopt;
    StateRecord r;
    uint32_t length = 0;
    std::memcpy(&r.kind, bytes, 4);
    std::memcpy(&length, bytes + 4, 4);
    // The size check above keeps this subtraction from wrapping. For 203 bytes the stored length
    // must be exactly 3.
    if (length != size - kHeaderSize || length > kMaxDataSize) return std::nullopt;
    auto name = getText(bytes + 8), tag = getText(bytes + 8 + kTextSize), title = getText(bytes + 8 + 2 * kTextSize);
    if (!name || !tag || !title) return std::nullopt;
    r.decoderName = *name;
    r.decoderTag = *tag;
    r.title = *title;
    r.data.assign(bytes + kHeaderSize, bytes + size);
    return r;
}

uint64_t addHandler(std::shared_ptr<dispatch::Queue> queue, Handler handler) {
    if (!queue || !handler) return 0;
    State &s = state();
    std::lock_guard lock(s.mutex);
    const uint64_t handle = s.next++;
    s.handlers[handle] = Entry{std::move(queue), std::move(handler)};
    listenLocked(s);
    return handle;
}

// An unknown handle, 0 included, changes nothing. A collect that has already copied the table may
// still run the removed handler.
void removeHandler(uint64_t handle) {
    State &s = state();
    std::lock_guard lock(s.mutex);
    s.handlers.erase(handle);
}

std::vector<StateRecord> collect(std::chrono::milliseconds timeout) {
    std::vector<Entry> entries;
    {
        State &s = state();
        std::lock_guard lock(s.mutex);
        for (const auto &[handle, entry] : s.handlers) entries.push_back(entry);
    }
    struct Results {
        std::mutex mutex;
        std::condition_variable cv;
        size_t done = 0;
        std::vector<std::optional<Bytes>> answers;
    };
    // Shared with every queued block, because a handler that misses the time-out still stores its
    // answer after collect has returned.
    auto results = std::make_shared<Results>();
    results->answers.resize(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        auto run = [results, i, handler = entries[i].handler] {
            std::optional<Bytes> answer = handler();
            std::lock_guard lock(results->mutex);
            // The slot is fixed by index, so the results keep the order of adding whichever
            // handler finishes first.
            results->answers[i] = std::move(answer);
            ++results->done;
            results->cv.notify_all();
        };
        // Queueing on the caller's own serial queue would leave the handler stuck behind this very
        // wait, so it runs in place. Its running time does not count towards the time-out.
        if (entries[i].queue->isCurrent()) run();
        else entries[i].queue->async(run);
    }
    std::unique_lock lock(results->mutex);
    results->cv.wait_for(lock, timeout, [&] { return results->done == entries.size(); });
    std::vector<StateRecord> out;
    // The lock is still held here, so a late handler cannot write a slot while it is read. Slots
    // still empty belong to handlers that were late or had nothing to say.
    for (const auto &answer : results->answers) {
        if (!answer) continue;
        if (auto record = parseRecord(answer->data(), answer->size())) out.push_back(std::move(*record));
        else logger().error("a state handler gave a malformed record of %zu bytes", answer->size());
    }
    return out;
}

std::string dumpPath() {
    return paths::resolve(kDumpFolder) + "/" + program_invocation_short_name + "-" + std::to_string(::getpid()) +
           ".plist";
}

}  // namespace platform::statedump
