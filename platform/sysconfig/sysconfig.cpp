#include "platform/sysconfig/sysconfig.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/notify/named.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"

namespace platform::sysconfig {

namespace {

bool plainName(const std::string &file) {
    return !file.empty() && file.find('/') == std::string::npos && file != "." && file != "..";
}

std::optional<Value::Dictionary> readStore(const std::string &path) {
    if (::access(path.c_str(), F_OK) != 0) return Value::Dictionary{};
    auto v = plist::readFile(path);
    if (!v || !v->isDictionary()) return std::nullopt;
    return *v->asDictionary();
}

bool setSystemName(Preferences &p, const char *key, const std::string &name) {
    Value system = p.getValue("System");
    if (!system.isDictionary()) system = Value::dictionary();
    system.set(key, Value(name));
    return p.setValue("System", system);
}

std::optional<std::string> systemName(const char *key) {
    auto p = Preferences::create("sysconfig");
    if (!p) return std::nullopt;
    Value system = p->getValue("System");
    const Value *v = system.get(key);
    if (!v || !v->isString()) return std::nullopt;
    return *v->asString();
}

}  // namespace

Preferences::Preferences(Private, std::string client, std::string path, std::string file, Value::Dictionary values)
    : client_(std::move(client)), path_(std::move(path)), file_(std::move(file)), values_(std::move(values)) {}

Preferences::~Preferences() { unlock(); }

std::shared_ptr<Preferences> Preferences::create(const std::string &clientName, const std::string &storeFile) {
    std::string file = storeFile.empty() ? std::string(kSystemStore) : storeFile;
    if (!plainName(file)) return nullptr;
    std::string path = paths::resolve(std::string(kFolder) + "/" + file);
    auto values = readStore(path);
    if (!values) return nullptr;
    return std::make_shared<Preferences>(Private{}, clientName, path, file, std::move(*values));
}

bool Preferences::lock(bool wait) {
    if (lockFd_ >= 0) return true;
    std::string folder = path_.substr(0, path_.rfind('/'));
    paths::makeDirectories(folder, 0755);
    int fd = ::open((path_ + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        error_ = std::strerror(errno);
        return false;
    }
    if (::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB)) != 0) {
        error_ = std::strerror(errno);
        ::close(fd);
        return false;
    }
    lockFd_ = fd;
    // What another writer committed meanwhile is the base of this one's changes.
    if (auto fresh = readStore(path_)) values_ = std::move(*fresh);
    return true;
}

bool Preferences::unlock() {
    if (lockFd_ < 0) return false;
    ::flock(lockFd_, LOCK_UN);
    ::close(lockFd_);
    lockFd_ = -1;
    return true;
}

Value Preferences::getValue(const std::string &key) const {
    auto it = values_.find(key);
    return it == values_.end() ? Value() : it->second;
}

bool Preferences::setValue(const std::string &key, const Value &value) {
    if (key.empty() || value.isNull()) {
        error_ = "invalid argument";
        return false;
    }
    values_[key] = value;
    return true;
}

bool Preferences::removeValue(const std::string &key) {
    if (!values_.erase(key)) {
        error_ = "no such key";
        return false;
    }
    return true;
}

bool Preferences::commitChanges() {
    paths::makeDirectories(path_.substr(0, path_.rfind('/')), 0755);
    Error e;
    if (!plist::writeFileAtomically(path_, Value(values_), plist::Format::Xml, &e)) {
        error_ = e.description();
        return false;
    }
    return true;
}

bool Preferences::synchronize() {
    auto fresh = readStore(path_);
    if (!fresh) {
        error_ = "cannot read the store";
        return false;
    }
    values_ = std::move(*fresh);
    return true;
}

bool Preferences::applyChanges() {
    if (notify::post(kAppliedPrefix + file_) != notify::kStatusOK) {
        error_ = "could not announce the change";
        return false;
    }
    return true;
}

bool setComputerName(Preferences &p, const std::string &name) { return setSystemName(p, "ComputerName", name); }
bool setHostName(Preferences &p, const std::string &name) { return setSystemName(p, "HostName", name); }
bool setLocalHostName(Preferences &p, const std::string &name) { return setSystemName(p, "LocalHostName", name); }
std::optional<std::string> copyComputerName() { return systemName("ComputerName"); }
std::optional<std::string> copyLocalHostName() { return systemName("LocalHostName"); }

}  // namespace platform::sysconfig
