#include "telephony/calllog/transaction_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/archive/keyed_archive.h"
#include "platform/callhistory/call_history.h"
#include "platform/notify/center.h"
#include "platform/prefs/prefs.h"

namespace telephony {

namespace ch = platform::callhistory;
using platform::Bytes;
using platform::Value;

namespace {

constexpr const char *kDirectoryName = "CallHistoryTransactions";
constexpr const char *kOldLogName = "tx.log";

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
};

bool writeAll(int fd, const uint8_t *data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Reads up to size bytes; the number read.
size_t readUpTo(int fd, uint8_t *data, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::read(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    return done;
}

uint64_t fileLength(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

}  // namespace

TransactionLog::TransactionLog(std::string description, std::string fileName)
    : CHSynchronizedLoggable(description), fileName_(std::move(fileName)) {
    path_ = getDefaultLogDirectory() + "/" + fileName_;
}

TransactionLog::~TransactionLog() {
    if (unlockObserver_) platform::notify::Center::defaultCenter().removeObserver(unlockObserver_);
}

std::shared_ptr<TransactionLog> TransactionLog::init() {
    std::shared_ptr<TransactionLog> log(new TransactionLog("TransactionLog", "transaction.log"));
    log->registerForUnlock();
    return log;
}

std::shared_ptr<TransactionLog> TransactionLog::initWithDescription(const std::string &description) {
    std::shared_ptr<TransactionLog> log(new TransactionLog(description, "transaction.log"));
    log->registerForUnlock();
    return log;
}

std::shared_ptr<TransactionLog> TransactionLog::initWithFileNameWithDescription(const std::string &name,
                                                                                const std::string &description) {
    std::shared_ptr<TransactionLog> log(new TransactionLog(description, name + ".log"));
    log->readFileOffset();
    log->registerForUnlock();
    return log;
}

void TransactionLog::registerForUnlock() {
    std::weak_ptr<TransactionLog> weak = shared_from_this();
    unlockObserver_ = platform::notify::Center::defaultCenter().addObserver(
        std::string(ch::kCallHistoryDeviceUnlockedNotification), nullptr, nullptr,
        [weak](const platform::notify::Notification &) {
            auto self = weak.lock();
            if (!self) return;
            self->logHandle().notice("Got device unlocked notification");
            self->handleDeviceUnlocked();
        });
    ch::GateKeeper::watchForFirstUnlock();
    if (ch::GateKeeper::hasDeviceBeenUnlockedSinceBoot()) {
        logHandle().notice("Device has already been unlocked since boot");
        handleDeviceUnlocked();
    }
}

std::string TransactionLog::getDefaultLogDirectory() {
    return ch::getMobileUserLibraryDirectoryPath() + "/" + kDirectoryName;
}

std::string TransactionLog::path() const {
    std::lock_guard lock(pathMutex_);
    return path_;
}

void TransactionLog::setPath(std::string path) {
    std::lock_guard lock(pathMutex_);
    path_ = std::move(path);
}

uint32_t TransactionLog::transactionCount() const { return transactionCount_; }
bool TransactionLog::isReady() const { return ready_; }

bool TransactionLog::append(const TransactionList &transactions) {
    return executeSyncWithResult([&] { return appendSync(transactions); });
}

bool TransactionLog::prepend(const TransactionList &transactions) {
    return executeSyncWithResult([&] { return prependSync(transactions); });
}

TransactionList TransactionLog::getNTransactions(uint32_t n) {
    return executeSyncWithResult([&] { return getNTransactionsSync(n); });
}

void TransactionLog::readTransactionsProcessed(uint32_t n) {
    executeSync([&] { readTransactionsProcessedSync(n); });
}

void TransactionLog::clear() {
    executeSync([&] { clearSync(); });
}

uint32_t TransactionLog::getTransactionCount() {
    return executeSyncWithResult([&] { return transactionCount_.load(); });
}

void TransactionLog::createLogDirectoryAndFile() {
    std::weak_ptr<TransactionLog> weak = shared_from_this();
    execute([weak] {
        if (auto self = weak.lock()) self->createLogDirectoryAndFileSync();
    });
}

void TransactionLog::handleDeviceUnlocked() {
    if (unlockObserver_) {
        platform::notify::Center::defaultCenter().removeObserver(unlockObserver_);
        unlockObserver_ = 0;
    }
    createLogDirectoryAndFile();
}

void TransactionLog::createLogDirectoryAndFileSync() {
    if (setUp_) return;
    setUp_ = true;
    const std::string directory = getDefaultLogDirectory();
    if (ch::createDirectoryAtPath("file://" + directory))
        logHandle().debug("Created transaction log directory successfully");
    else
        logHandle().error("Could not create transaction log directory at %s", directory);
    const std::string file = path();
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) {
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            logHandle().notice("Created empty transaction log at %s", file);
        } else {
            logHandle().error("Could not create transaction log at %s", file);
        }
    }
    migrateFromKeyedArchiverSync();
    initializeTransactionCountSync();
    logHandle().notice("Initialized with %lu transactions", static_cast<unsigned long>(transactionCount_.load()));
    ready_ = true;
}

Bytes TransactionLog::serializeTransaction(const ch::Transaction &transaction) {
    auto archive = ch::archiveTransaction(transaction);
    // A record longer than a read takes would end every read before the
    // records written after it.
    if (!archive || archive->size() > kTransactionLogMaxRecordBytes) return {};
    uint32_t length = static_cast<uint32_t>(archive->size());
    Bytes record(sizeof length);
    std::memcpy(record.data(), &length, sizeof length);
    record.insert(record.end(), archive->begin(), archive->end());
    return record;
}

bool TransactionLog::appendTransactionSyncWithFileHandle(const ch::Transaction &transaction, int fd) {
    Bytes record = serializeTransaction(transaction);
    if (record.empty() || !writeAll(fd, record.data(), record.size())) {
        logHandle().error("Could not append transaction: %s",
                          record.empty() ? "not archivable within the record bound" : std::strerror(errno));
        return false;
    }
    logHandle().debug("Wrote %lu bytes of transaction to file", static_cast<unsigned long>(record.size()));
    return true;
}

bool TransactionLog::appendSync(const TransactionList &transactions) {
    const std::string file = path();
    Fd fd(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
    if (fd.fd < 0) {
        logHandle().error("Could not open file handle for %s", file);
        return false;
    }
    off_t end = ::lseek(fd.fd, 0, SEEK_END);
    uint32_t written = 0;
    bool all = true;
    for (const auto &transaction : transactions) {
        if (transaction && appendTransactionSyncWithFileHandle(*transaction, fd.fd)) {
            ++written;
            end = ::lseek(fd.fd, 0, SEEK_CUR);
        } else {
            all = false;
            // A record written in part would break the framing of the next.
            if (end >= 0 && ::ftruncate(fd.fd, end) == 0) ::lseek(fd.fd, end, SEEK_SET);
        }
    }
    if (::fsync(fd.fd) != 0) {
        logHandle().error("Could not synchronise %s: %s", file, std::strerror(errno));
        all = false;
    }
    announceSync(transactions, written);
    return all;
}

void TransactionLog::announceSync(const TransactionList &transactions, uint32_t written) {
    transactionCount_ += written;
    const uint32_t count = transactionCount_;
    if (count == 0) return;
    logHandle().notice("Now have %lu transaction%s", static_cast<unsigned long>(count), count == 1 ? "" : "s");
    if (written == 0) return;
    Value::Dictionary info{{kCHTransactionCountKey, uint64_t{count}}};
    for (const auto &transaction : transactions) {
        if (transaction && transaction->transactionType() == ch::kTransactionTypeUpdate) {
            info[kCHTransactionUpdateKey] = true;
            break;
        }
    }
    platform::notify::Center::defaultCenter().post(kCallHistoryTransactionAddedNotification, nullptr,
                                                   Value(std::move(info)));
}

bool TransactionLog::prependSync(const TransactionList &transactions) {
    // The new file keeps every byte of the old one, read or not and damaged
    // or not, and takes the records in at the read position: the persisted
    // position names the same record in both files, so a stop before or
    // after the rename leaves a log that reads whole.
    const std::string file = path();
    const std::string temporary = file + ".new";
    Fd in(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0) {
        logHandle().error("Could not open file handle for %s", file);
        return false;
    }
    const uint64_t end = fileLength(in.fd);
    const uint64_t at = std::min(fileOffset_, end);
    ::unlink(temporary.c_str());
    bool ok = true;
    uint32_t written = 0;
    {
        Fd out(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        ok = out.fd >= 0;
        std::vector<uint8_t> buffer(65536);
        const auto copy = [&](uint64_t from, uint64_t to) {
            for (uint64_t position = from; ok && position < to;) {
                const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), to - position));
                const ssize_t n = ::pread(in.fd, buffer.data(), want, static_cast<off_t>(position));
                if (n < 0 && errno == EINTR) continue;
                ok = n > 0 && writeAll(out.fd, buffer.data(), static_cast<size_t>(n));
                position += n > 0 ? static_cast<uint64_t>(n) : 0;
            }
        };
        copy(0, at);
        for (const auto &transaction : transactions) {
            if (!ok) break;
            Bytes record = transaction ? serializeTransaction(*transaction) : Bytes{};
            if (record.empty()) {
                logHandle().error("Could not append transaction: %s", "not archivable within the record bound");
                continue;
            }
            ok = writeAll(out.fd, record.data(), record.size());
            if (ok) ++written;
        }
        copy(at, end);
        ok = ok && ::fsync(out.fd) == 0;
    }
    if (!ok || ::rename(temporary.c_str(), file.c_str()) != 0) {
        logHandle().error("Could not put transactions back in %s: %s", file, std::strerror(errno));
        ::unlink(temporary.c_str());
        return false;
    }
    announceSync(transactions, written);
    return true;
}

TransactionList TransactionLog::getNTransactionsSync(uint32_t n) {
    TransactionList out;
    lastReadEnds_.clear();
    lastReadStart_ = fileOffset_;
    const std::string file = path();
    Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.fd < 0) {
        logHandle().error("Could not read transaction log: cannot open %s", file);
        return out;
    }
    const uint64_t end = fileLength(fd.fd);
    uint64_t position = fileOffset_;
    if (position < end && n > 0 && ::lseek(fd.fd, static_cast<off_t>(position), SEEK_SET) >= 0) {
        while (position < end && out.size() < n) {
            uint32_t length = 0;
            size_t got = readUpTo(fd.fd, reinterpret_cast<uint8_t *>(&length), sizeof length);
            position += got;
            if (got < sizeof length) {
                logHandle().error("Could not read transaction log: %s", "a record cut short");
                break;
            }
            logHandle().debug("Reading transaction of %u bytes", length);
            if (length > kTransactionLogMaxRecordBytes || length > end - position) {
                // The framing is lost: nothing after it can be read.
                logHandle().error("Could not read transaction log: %s", "a record longer than the file holds");
                position = end;
                break;
            }
            Bytes body(length);
            got = readUpTo(fd.fd, body.data(), length);
            position += got;
            if (got < length) {
                logHandle().error("Could not read transaction log: %s", "a record cut short");
                break;
            }
            platform::Error error;
            auto transaction = ch::unarchiveTransaction(body, &error);
            if (!transaction) {
                logHandle().error("Could not read transaction log: %s", error.description());
                break;
            }
            out.push_back(std::move(transaction));
            lastReadEnds_.push_back(position);
        }
    }
    fileOffset_ = position;
    logHandle().debug("Returning %lu transactions", static_cast<unsigned long>(out.size()));
    return out;
}

void TransactionLog::rewindToPersistedPosition() {
    executeSync([this] {
        lastReadEnds_.clear();
        readFileOffset();
    });
}

void TransactionLog::readTransactionsProcessedSync(uint32_t n) {
    uint64_t confirmed = fileOffset_;
    if (n < lastReadEnds_.size()) {
        // Only part of the read was handled: the rest is read again.
        confirmed = n == 0 ? lastReadStart_ : lastReadEnds_[n - 1];
        fileOffset_ = confirmed;
    }
    lastReadEnds_.clear();
    uint64_t end = 0;
    {
        Fd fd(::open(path().c_str(), O_RDONLY | O_CLOEXEC));
        end = fd.fd >= 0 ? fileLength(fd.fd) : 0;
    }
    if (confirmed < end) {
        const uint32_t count = transactionCount_;
        transactionCount_ = n > count ? 0 : count - n;
        uint64_t saved = fileOffset_;
        fileOffset_ = confirmed;
        writeFileOffset();
        fileOffset_ = saved;
    } else {
        clearSync();
    }
}

void TransactionLog::clearSync() {
    const std::string file = path();
    logHandle().notice("Truncating file %s", file);
    Fd fd(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
    if (fd.fd < 0 || ::ftruncate(fd.fd, 0) != 0) logHandle().error("Could not truncate %s", file);
    transactionCount_ = 0;
    fileOffset_ = 0;
    lastReadEnds_.clear();
    writeFileOffset();
}

void TransactionLog::readFileOffset() {
    Value stored = platform::prefs::copyValue(kCallLedgerMirrorPreferencesDomain, path());
    if (auto offset = stored.asUInt()) {
        fileOffset_ = *offset;
    } else {
        fileOffset_ = 0;
        logHandle().notice("Could not find file offset key in the preferences");
    }
}

bool TransactionLog::writeFileOffset() {
    platform::Error error;
    if (!platform::prefs::setValue(kCallLedgerMirrorPreferencesDomain, path(), Value(uint64_t{fileOffset_}), &error) ||
        !platform::prefs::synchronize(kCallLedgerMirrorPreferencesDomain, &error)) {
        logHandle().error("Could not persist the read position of %s: %s", path(), error.description());
        return false;
    }
    return true;
}

void TransactionLog::initializeTransactionCountSync() {
    readFileOffset();
    uint64_t end = 0;
    {
        Fd fd(::open(path().c_str(), O_RDONLY | O_CLOEXEC));
        if (fd.fd >= 0) end = fileLength(fd.fd);
    }
    if (fileOffset_ > end) {
        // Left by a truncation whose new position was never stored: every
        // record now in the file is unread, and later ones would be read
        // from the middle of a record.
        logHandle().error("Read position %llu is past the end of %s, reading from its start",
                          static_cast<unsigned long long>(fileOffset_), path());
        fileOffset_ = 0;
        writeFileOffset();
    }
    uint64_t total = 0;
    uint64_t readable = fileOffset_;
    while (true) {
        size_t batch = getSomeTransactionsSync().size();
        if (batch == 0) break;
        total += batch;
        if (!lastReadEnds_.empty()) readable = lastReadEnds_.back();
    }
    transactionCount_ = static_cast<uint32_t>(total);
    lastReadEnds_.clear();
    cutTornTailSync(readable);
    readFileOffset();
}

void TransactionLog::cutTornTailSync(uint64_t readable) {
    // A stop in the middle of an append leaves a record cut short at the
    // end; the records appended after it would be read as its body and
    // lost. Nothing after the last whole record can be read, so it goes.
    const std::string file = path();
    Fd fd(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
    if (fd.fd < 0) return;
    const uint64_t end = fileLength(fd.fd);
    if (readable >= end) return;
    bool torn = end - readable < sizeof(uint32_t);
    if (!torn) {
        uint32_t length = 0;
        Fd in(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        if (in.fd < 0 || ::pread(in.fd, &length, sizeof length, static_cast<off_t>(readable)) != sizeof length) return;
        torn = length > kTransactionLogMaxRecordBytes || length > end - readable - sizeof length;
    }
    if (!torn) return;
    logHandle().error("Cutting %llu bytes of a record cut short from the end of %s",
                      static_cast<unsigned long long>(end - readable), file);
    if (::ftruncate(fd.fd, static_cast<off_t>(readable)) != 0 || ::fsync(fd.fd) != 0)
        logHandle().error("Could not cut %s: %s", file, std::strerror(errno));
}

void TransactionLog::migrateFromKeyedArchiverSync() {
    const std::string old = getDefaultLogDirectory() + "/" + kOldLogName;
    std::error_code ec;
    if (!std::filesystem::exists(old, ec)) {
        logHandle().notice("Old transaction log at %s does not exist, skipping migration", old);
        return;
    }
    uintmax_t size = std::filesystem::file_size(old, ec);
    if (ec) {
        logHandle().error("Could not get attributes of old transaction log %s: %s", old, ec.message());
        return;
    }
    if (size > kTransactionLogMigrationLimit) {
        logHandle().notice("Old transaction log is %ld bytes, above maximum limit of %ld", static_cast<long>(size),
                           static_cast<long>(kTransactionLogMigrationLimit));
    } else {
        logHandle().notice("Old transaction log is %ld bytes, proceeding with migration", static_cast<long>(size));
        Bytes bytes(size);
        {
            Fd fd(::open(old.c_str(), O_RDONLY | O_CLOEXEC));
            if (fd.fd < 0 || readUpTo(fd.fd, bytes.data(), bytes.size()) != bytes.size()) {
                logHandle().error("Could not open %s: %s", old, std::strerror(errno));
                return;
            }
        }
        platform::Error error;
        auto root = platform::archive::QFKeyedUnarchiver::unarchiveObjectOfClassesWithData(
            {platform::runtime::QFArray::runtimeClass(), ch::Transaction::runtimeClass(),
             platform::runtime::QFData::runtimeClass()},
            bytes, &error);
        auto array = platform::runtime::cast<platform::runtime::QFArray>(root);
        if (!root) {
            logHandle().error("Could not open %s: %s", old, error.description());
            return;
        }
        if (!array || array->count() == 0) {
            logHandle().debug("Did not find transactions to migrate");
            return;
        }
        logHandle().notice("Migrating %lu transactions", static_cast<unsigned long>(array->count()));
        Fd fd(::open(path().c_str(), O_WRONLY | O_CLOEXEC));
        if (fd.fd < 0) {
            logHandle().error("Could not open file handle for %s", path());
            return;
        }
        const off_t start = ::lseek(fd.fd, 0, SEEK_END);
        bool written = start >= 0;
        for (const auto &object : array->objects()) {
            auto transaction = platform::runtime::cast<ch::Transaction>(object);
            if (!written || !transaction) continue;
            Bytes record = serializeTransaction(*transaction);
            if (record.empty()) {
                logHandle().error("Could not append transaction: %s", "not archivable within the record bound");
                continue;
            }
            written = writeAll(fd.fd, record.data(), record.size());
        }
        if (!written || ::fsync(fd.fd) != 0) {
            // The old log is the only copy until the import is whole on
            // disk: what was written of it goes, and the next start tries
            // again.
            logHandle().error("Could not import %s into %s: %s", old, path(), std::strerror(errno));
            if (start >= 0 && (::ftruncate(fd.fd, start) != 0 || ::fsync(fd.fd) != 0))
                logHandle().error("Could not cut %s: %s", path(), std::strerror(errno));
            return;
        }
    }
    logHandle().notice("Removing old transaction log at %s", old);
    if (std::filesystem::remove(old, ec))
        logHandle().debug("Cleared local transaction log");
    else
        logHandle().error("Could not remove old transaction log %s: %s", old, ec.message());
}

}  // namespace telephony
