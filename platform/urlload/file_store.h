#pragma once
// The file-system response store of a cache folder: one file per large
// response body, named by a UUID string, beside the folder's database.
// Names come from files other processes may write, so every operation takes
// only plain UUID names and works inside the folder through its descriptor,
// never following a link.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/value/value.h"

namespace platform::urlload {

class FileResponseStore {
  public:
    // The store of directory; create 1 makes the folder when missing. None
    // when the folder cannot be opened (or is a link).
    static std::shared_ptr<FileResponseStore> open(const std::string &directory, int create);
    // The store of a folder already held open (folder, a directory
    // descriptor, is duplicated): the files are reached through it whatever
    // the name directory means now. None when folder is no directory.
    static std::shared_ptr<FileResponseStore> openWithDescriptor(const std::string &directory, int folder);
    ~FileResponseStore();
    FileResponseStore(const FileResponseStore &) = delete;
    FileResponseStore &operator=(const FileResponseStore &) = delete;

    const std::string &directory() const { return directory_; }
    int descriptor() const { return fd_; }

    // Bytes of the body files (regular files with UUID names) in the folder.
    uint64_t usage() const;
    void removeFile(const char *name);
    // 1 when a body file was removed, else 0.
    int removeFileWithResult(const std::string &name);
    void removeAll();

    // A lower-case or upper-case 8-4-4-4-12 UUID string.
    static bool isBodyFileName(std::string_view name);
    static std::string newBodyFileName();

  private:
    FileResponseStore(std::string directory, int fd) : directory_(std::move(directory)), fd_(fd) {}
    std::string directory_;
    int fd_ = -1;
};

// One response's body on its way to its file.
class OneResponseStore {
  public:
    // None for a name that is not a body file name. With folder (a
    // directory descriptor that stays open while the store is used), the
    // file goes there, not wherever directory leads.
    static std::shared_ptr<OneResponseStore> create(const std::string &directory, const Bytes &body,
                                                    const std::string &name, int folder = -1);
    ~OneResponseStore();
    OneResponseStore(const OneResponseStore &) = delete;
    OneResponseStore &operator=(const OneResponseStore &) = delete;
    // Writes the body under the name: a name not taken yet is made and
    // written in place, a taken one is replaced at once by a file written
    // beside it. The bytes written, 0 on failure (nothing is left behind
    // then, and a body already there stays).
    size_t writeBodyFile();

  private:
    OneResponseStore(std::string directory, Bytes body, std::string name, int folder)
        : directory_(std::move(directory)), body_(std::move(body)), name_(std::move(name)), folder_(folder) {}
    std::string directory_;
    Bytes body_;
    std::string name_;
    int folder_ = -1;
};

}  // namespace platform::urlload
