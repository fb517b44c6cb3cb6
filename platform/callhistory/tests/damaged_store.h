#pragma once
// Stores a failing disk has reached. Every connection to the store must be
// closed first, so that the file holds all of it and no cache keeps the
// pages whole.
//
// damagePagesHolding: every page (past the first) that holds the marker gets
// a page type SQLite does not know, so each read that reaches it fails as
// damaged while the rest of the file reads.
//
// UnreadablePages: while one lives, a read of a database file that would
// give a page holding the marker (of the page type, when one is given)
// fails as the disk's, for connections opened meanwhile. Given a number of
// failing reads, only that many fail (a disk that gives the page when asked
// again); later reads give the page.

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace callhistory_testing {

// The number of pages damaged.
inline size_t damagePagesHolding(const std::string &path, const std::string &marker) {
    std::string bytes;
    {
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (bytes.size() < 100) return 0;
    // The page size, big-endian at offset 16 of the header; 1 stands for 65536.
    size_t pageSize = (static_cast<unsigned char>(bytes[16]) << 8) | static_cast<unsigned char>(bytes[17]);
    if (pageSize == 1) pageSize = 65536;
    size_t damaged = 0;
    for (size_t page = pageSize; page + pageSize <= bytes.size(); page += pageSize) {
        if (std::string_view(bytes).substr(page, pageSize).find(marker) == std::string_view::npos) continue;
        bytes[page] = '\x01';
        ++damaged;
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return out ? damaged : 0;
}

class UnreadablePages {
  public:
    // SQLite's page types; a page's first byte (past the first page).
    static constexpr int kIndexLeaf = 0x0A;
    static constexpr int kTableLeaf = 0x0D;

    explicit UnreadablePages(std::string marker, int pageType = -1, int failingReads = -1) {
        State &s = state();
        s.marker = std::move(marker);
        s.pageType = pageType;
        s.failingReads = failingReads;
        s.base = sqlite3_vfs_find(nullptr);
        s.vfs = *s.base;
        s.vfs.zName = "unreadable-pages";
        s.vfs.pNext = nullptr;
        s.vfs.szOsFile = static_cast<int>(sizeof(File)) + s.base->szOsFile;
        s.vfs.xOpen = open;
        sqlite3_vfs_register(&s.vfs, 1);
    }
    ~UnreadablePages() {
        // Connections opened meanwhile keep reading through it: its state stays.
        State &s = state();
        sqlite3_vfs_unregister(&s.vfs);
        sqlite3_vfs_register(s.base, 1);
    }
    UnreadablePages(const UnreadablePages &) = delete;
    UnreadablePages &operator=(const UnreadablePages &) = delete;

  private:
    struct State {
        std::string marker;
        int pageType = -1;
        // Reads still to fail; every one when negative.
        std::atomic<int> failingReads{-1};
        sqlite3_vfs *base = nullptr;
        sqlite3_vfs vfs{};
        sqlite3_io_methods methods{};
    };
    // The real file follows this one in the memory SQLite gives.
    struct File {
        sqlite3_file file;
        sqlite3_file *real;
        bool database;
    };
    static State &state() {
        static State s;
        return s;
    }
    static sqlite3_file *real(sqlite3_file *f) { return reinterpret_cast<File *>(f)->real; }

    static int open(sqlite3_vfs *, const char *name, sqlite3_file *f, int flags, int *outFlags) {
        State &s = state();
        auto *file = reinterpret_cast<File *>(f);
        file->real = reinterpret_cast<sqlite3_file *>(file + 1);
        file->database = (flags & SQLITE_OPEN_MAIN_DB) != 0;
        const int rc = s.base->xOpen(s.base, name, file->real, flags, outFlags);
        if (!file->real->pMethods) {
            file->file.pMethods = nullptr;
            return rc;
        }
        if (s.methods.iVersion == 0) {
            s.methods = *file->real->pMethods;
            s.methods.iVersion = std::min(s.methods.iVersion, 3);
            s.methods.xClose = [](sqlite3_file *f) { return real(f)->pMethods->xClose(real(f)); };
            s.methods.xRead = read;
            s.methods.xWrite = [](sqlite3_file *f, const void *b, int n, sqlite3_int64 o) {
                return real(f)->pMethods->xWrite(real(f), b, n, o);
            };
            s.methods.xTruncate = [](sqlite3_file *f, sqlite3_int64 n) { return real(f)->pMethods->xTruncate(real(f), n); };
            s.methods.xSync = [](sqlite3_file *f, int g) { return real(f)->pMethods->xSync(real(f), g); };
            s.methods.xFileSize = [](sqlite3_file *f, sqlite3_int64 *n) {
                return real(f)->pMethods->xFileSize(real(f), n);
            };
            s.methods.xLock = [](sqlite3_file *f, int l) { return real(f)->pMethods->xLock(real(f), l); };
            s.methods.xUnlock = [](sqlite3_file *f, int l) { return real(f)->pMethods->xUnlock(real(f), l); };
            s.methods.xCheckReservedLock = [](sqlite3_file *f, int *r) {
                return real(f)->pMethods->xCheckReservedLock(real(f), r);
            };
            s.methods.xFileControl = [](sqlite3_file *f, int op, void *a) {
                return real(f)->pMethods->xFileControl(real(f), op, a);
            };
            s.methods.xSectorSize = [](sqlite3_file *f) { return real(f)->pMethods->xSectorSize(real(f)); };
            s.methods.xDeviceCharacteristics = [](sqlite3_file *f) {
                return real(f)->pMethods->xDeviceCharacteristics(real(f));
            };
            s.methods.xShmMap = [](sqlite3_file *f, int i, int n, int e, void volatile **p) {
                return real(f)->pMethods->xShmMap(real(f), i, n, e, p);
            };
            s.methods.xShmLock = [](sqlite3_file *f, int o, int n, int l) {
                return real(f)->pMethods->xShmLock(real(f), o, n, l);
            };
            s.methods.xShmBarrier = [](sqlite3_file *f) { real(f)->pMethods->xShmBarrier(real(f)); };
            s.methods.xShmUnmap = [](sqlite3_file *f, int d) { return real(f)->pMethods->xShmUnmap(real(f), d); };
            // Pages are never mapped: every one is read.
            s.methods.xFetch = [](sqlite3_file *, sqlite3_int64, int, void **p) {
                *p = nullptr;
                return SQLITE_OK;
            };
            s.methods.xUnfetch = [](sqlite3_file *, sqlite3_int64, void *) { return SQLITE_OK; };
        }
        file->file.pMethods = &s.methods;
        return rc;
    }

    static int read(sqlite3_file *f, void *buffer, int amount, sqlite3_int64 offset) {
        const int rc = real(f)->pMethods->xRead(real(f), buffer, amount, offset);
        State &s = state();
        const std::string_view page(static_cast<const char *>(buffer), static_cast<size_t>(amount));
        if (rc != SQLITE_OK || !reinterpret_cast<File *>(f)->database || page.find(s.marker) == std::string_view::npos)
            return rc;
        if (s.pageType >= 0 && (offset == 0 || static_cast<unsigned char>(page[0]) != s.pageType)) return rc;
        for (int left = s.failingReads.load(); left >= 0;) {
            if (left == 0) return rc;
            if (s.failingReads.compare_exchange_weak(left, left - 1)) break;
        }
        return SQLITE_IOERR_READ;
    }
};

}  // namespace callhistory_testing
