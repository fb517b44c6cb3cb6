#include "platform/passes/passes.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "platform/base/format.h"
#include "platform/notify/distributed.h"
#include "platform/notify/named.h"
#include "platform/paths/paths.h"
#include "platform/sqlite/store.h"

namespace platform::passes {
namespace {

constexpr const char *kErrorDomain = "com.ovrin.platform.passes";

const char *kSchema =
    "CREATE TABLE IF NOT EXISTS pass (unique_id TEXT PRIMARY KEY NOT NULL, description TEXT NOT NULL,"
    " payment INTEGER NOT NULL, peer_payment INTEGER NOT NULL)";

std::optional<std::string> openStore(sqlite::Db &db, const std::string &path) {
    return sqlite::open(db, path, {.folderMode = 0700, .fileMode = 0600, .schema = {kSchema}});
}

void fail(Error *error, const std::string &why) { setError(error, Error::make(kErrorDomain, 1, why)); }

bool storeAvailable() {
    std::error_code ec;
    return !std::filesystem::exists(paths::resolve(kPassStoreUnavailablePath), ec) && !ec;
}

std::atomic<int> &held() {
    static std::atomic<int> count{0};
    return count;
}

}  // namespace

std::string TTKPass::description() const {
    return platform::format("<TTKPass %s \"%s\"%s>", uniqueID_, description_, paymentPass_ ? " payment" : "");
}

std::shared_ptr<TTKLibrary> TTKLibrary::sharedInstance() {
    static auto library = std::make_shared<TTKLibrary>();
    return library;
}

// Look-ups keep the store open while it is the same file at the same path.
struct TTKLibrary::OpenStore {
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
    sqlite::Db db;
    sqlite3 *use(const std::string &wanted) {
        struct stat st {};
        const bool exists = ::stat(wanted.c_str(), &st) == 0;
        if (db.db && exists && path == wanted && st.st_dev == device && st.st_ino == inode) return db.db;
        if (db.db) sqlite3_close_v2(db.release());
        path.clear();
        if (openStore(db, wanted)) return nullptr;
        if (::stat(wanted.c_str(), &st) != 0) return nullptr;
        path = wanted;
        device = st.st_dev;
        inode = st.st_ino;
        return db.db;
    }
};

TTKLibrary::TTKLibrary(std::string devicePath)
    : path_(std::move(devicePath)), queue_(dispatch::Queue::createSerial("com.ovrin.platform.passes.library")),
      open_(std::make_shared<OpenStore>()) {}

void TTKLibrary::getPassWithIDReply(const std::string &uniqueID,
                                    std::function<void(std::shared_ptr<TTKPass>)> reply) {
    std::string path = paths::resolve(path_);
    queue_->async([open = open_, path, uniqueID, reply] {
        std::shared_ptr<TTKPass> pass;
        if (sqlite3 *db = open->use(path)) {
            sqlite::Statement s(db, "SELECT description, payment, peer_payment FROM pass WHERE unique_id = ?");
            if (s) {
                sqlite::bindText(s.stmt, 1, uniqueID);
                if (sqlite3_step(s.stmt) == SQLITE_ROW) {
                    const unsigned char *text = sqlite3_column_text(s.stmt, 0);
                    std::shared_ptr<TTKPaymentPass> payment;
                    if (sqlite3_column_int(s.stmt, 1))
                        payment = std::make_shared<TTKPaymentPass>(sqlite3_column_int(s.stmt, 2) != 0);
                    pass = std::make_shared<TTKPass>(uniqueID, text ? reinterpret_cast<const char *>(text) : "",
                                                     std::move(payment));
                }
            }
        }
        reply(pass);
    });
}

bool TTKLibrary::passDBAvailable() const { return storeAvailable(); }

void TTKLibrary::boostDaemonUntilPassDBAvailable(std::function<void()> completion) {
    struct Wait {
        std::once_flag once;
        int token = 0;
    };
    auto wait = std::make_shared<Wait>();
    auto finish = [wait, completion] {
        std::call_once(wait->once, [&] {
            if (wait->token) notify::cancel(wait->token);
            completion();
        });
    };
    // Listen first, then look, so a release between the two is not missed.
    notify::registerDispatch(kPassStoreAvailableNotification, &wait->token, queue_, [finish](int) {
        if (storeAvailable()) finish();
    });
    queue_->async([finish] {
        if (storeAvailable()) finish();
    });
}

bool TTKLibrary::addPass(const PassRecord &pass, Error *error) {
    sqlite::Db db;
    if (auto why = openStore(db, paths::resolve(path_))) return fail(error, *why), false;
    sqlite::Statement s(db.db, "INSERT OR REPLACE INTO pass VALUES (?, ?, ?, ?)");
    if (!s) return fail(error, sqlite3_errmsg(db.db)), false;
    sqlite::bindText(s.stmt, 1, pass.uniqueID);
    sqlite::bindText(s.stmt, 2, pass.localizedDescription);
    sqlite3_bind_int(s.stmt, 3, pass.paymentPass);
    sqlite3_bind_int(s.stmt, 4, pass.peerPaymentAccount);
    if (sqlite3_step(s.stmt) != SQLITE_DONE) return fail(error, sqlite3_errmsg(db.db)), false;
    return true;
}

bool TTKLibrary::removePass(const std::string &uniqueID, Error *error) {
    sqlite::Db db;
    if (auto why = openStore(db, paths::resolve(path_))) return fail(error, *why), false;
    sqlite::Statement s(db.db, "DELETE FROM pass WHERE unique_id = ?");
    if (!s) return fail(error, sqlite3_errmsg(db.db)), false;
    sqlite::bindText(s.stmt, 1, uniqueID);
    if (sqlite3_step(s.stmt) != SQLITE_DONE) return fail(error, sqlite3_errmsg(db.db)), false;
    if (sqlite3_changes(db.db) == 0) return fail(error, "No pass with unique ID " + uniqueID), false;
    return true;
}

std::optional<std::vector<PassRecord>> TTKLibrary::passes(Error *error) const {
    sqlite::Db db;
    if (auto why = openStore(db, paths::resolve(path_))) return fail(error, *why), std::nullopt;
    sqlite::Statement s(db.db, "SELECT unique_id, description, payment, peer_payment FROM pass ORDER BY unique_id");
    if (!s) return fail(error, sqlite3_errmsg(db.db)), std::nullopt;
    std::vector<PassRecord> out;
    while (sqlite3_step(s.stmt) == SQLITE_ROW) {
        auto text = [&](int i) {
            const unsigned char *t = sqlite3_column_text(s.stmt, i);
            return std::string(t ? reinterpret_cast<const char *>(t) : "");
        };
        out.push_back({text(0), text(1), sqlite3_column_int(s.stmt, 2) != 0, sqlite3_column_int(s.stmt, 3) != 0});
    }
    return out;
}

bool setPassDBAvailable(bool available, Error *error) {
    const std::string marker = paths::resolve(kPassStoreUnavailablePath);
    std::error_code ec;
    if (available) {
        std::filesystem::remove(marker, ec);
        if (ec) return fail(error, "Cannot remove " + marker + ": " + ec.message()), false;
        notify::post(kPassStoreAvailableNotification);
        return true;
    }
    const std::filesystem::path folder = std::filesystem::path(marker).parent_path();
    std::filesystem::create_directories(folder, ec);
    if (ec) return fail(error, "Cannot make " + folder.string() + ": " + ec.message()), false;
    ::chmod(folder.c_str(), 0700);
    if (!paths::writeFileWhole(marker, "")) return fail(error, "Cannot write " + marker), false;
    return true;
}

bool postPaymentPassActivated(const std::string &uniqueID, Error *error) {
    return notify::DistributedCenter::defaultCenter().postWithObject(TTKPaymentPassActivatedNotification, uniqueID,
                                                                     {}, error);
}

TTKActivatingUIAssertion::TTKActivatingUIAssertion(std::function<void()> invalidationHandler)
    : invalidationHandler_(std::move(invalidationHandler)) {
    ++held();
}

TTKActivatingUIAssertion::~TTKActivatingUIAssertion() { releaseUsage(); }

void TTKActivatingUIAssertion::releaseUsage() {
    if (held_.exchange(false)) --held();
}

void TTKActivatingUIAssertion::invalidate() {
    if (!held_.exchange(false)) return;
    --held();
    if (invalidationHandler_) invalidationHandler_();
}

int TTKActivatingUIAssertion::heldCount() { return held(); }

}  // namespace platform::passes
