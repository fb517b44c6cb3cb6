#include "platform/devicefacts/bulk_updates.h"

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "platform/devicefacts/device_facts.h"
#include "platform/notify/named.h"
#include "platform/value/plist.h"

namespace platform::devicefacts {

namespace {

struct Registration {
    std::vector<std::string> questions;
    std::shared_ptr<dispatch::Queue> queue;  // the caller's
    // Where changes are compared, one at a time.
    std::shared_ptr<dispatch::Queue> serial = dispatch::Queue::createSerial("com.ovrin.devicefacts.bulk-updates");
    BulkUpdateCallback callback;
    Value last;  // the answers last seen; on the queue
    int token = -1;
    bool cancelled = false;  // under the table's lock
    // Held while the callback runs, so a cancel returns only once it is done
    // (unless it comes from the callback itself).
    std::mutex running;
    std::atomic<std::thread::id> runner{};
};

struct Table {
    std::mutex mutex;
    std::map<int64_t, std::shared_ptr<Registration>> registrations;
    int64_t next = 1;
};

Table &table() {
    static auto *t = new Table;
    return *t;
}

void check(const std::shared_ptr<Registration> &r) {
    {
        std::lock_guard lock(table().mutex);
        if (r->cancelled) return;
    }
    Value now = copyAnswers(r->questions);
    Value::Array changed;
    for (const auto &q : r->questions) {
        const Value *before = r->last.get(q);
        const Value *after = now.get(q);
        if ((before == nullptr) != (after == nullptr) || (before && !(*before == *after))) changed.emplace_back(q);
    }
    r->last = std::move(now);
    if (changed.empty()) return;
    r->queue->async([r, changed = Value(std::move(changed))] {
        std::lock_guard running(r->running);
        {
            std::lock_guard lock(table().mutex);
            if (r->cancelled) return;
        }
        r->runner = std::this_thread::get_id();
        r->callback(changed, Value());
        r->runner = std::thread::id();
    });
}

}  // namespace

int64_t registerForBulkUpdates(const std::vector<std::string> &questions, const Value &, std::shared_ptr<dispatch::Queue> queue,
                               BulkUpdateCallback callback) {
    // The answers a change is compared with are those of this moment.
    if (questions.empty() || !queue || !callback) return -1;
    auto r = std::make_shared<Registration>();
    r->questions = questions;
    r->queue = queue;
    r->callback = std::move(callback);
    r->last = copyAnswers(questions);
    std::weak_ptr<Registration> weak = r;
    if (notify::registerDispatch(kFactsChangedNotification, &r->token, r->serial, [weak](int) {
            if (auto s = weak.lock()) check(s);
        }) != notify::kStatusOK)
        return -1;
    std::lock_guard lock(table().mutex);
    const int64_t handle = table().next++;
    table().registrations[handle] = r;
    return handle;
}

void cancelBulkUpdates(int64_t handle) {
    std::shared_ptr<Registration> r;
    {
        std::lock_guard lock(table().mutex);
        auto it = table().registrations.find(handle);
        if (it == table().registrations.end()) return;
        r = it->second;
        r->cancelled = true;
        table().registrations.erase(it);
    }
    notify::cancel(r->token);
    if (r->runner.load() != std::this_thread::get_id()) std::lock_guard wait(r->running);
}

bool setAnswer(std::string_view key, std::optional<Value> answer, Error *error) {
    const std::string path = factsFilePath();
    Value facts = plist::readFile(path).value_or(Value());
    if (!facts.isDictionary()) facts = Value::Dictionary{};
    if (answer)
        facts.set(std::string(key), std::move(*answer));
    else
        facts.remove(key);
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    if (!plist::writeFileAtomically(path, facts, plist::Format::Xml, error)) return false;
    notify::post(kFactsChangedNotification);
    return true;
}

}  // namespace platform::devicefacts
