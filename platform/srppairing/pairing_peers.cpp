/*
 * Keeps the paired peers as one property list on disk, with nothing cached between calls. Saving
 * and removing each load the whole array, edit it in memory and write all of it back. One
 * process-wide lock is held from the load to the store, so two threads cannot lose each other's
 * edits. The helpers that load and store take no lock themselves and rely on their callers to hold
 * it.
 */
#include "platform/srppairing/pairing_peers.h"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>

#include "platform/paths/paths.h"
#include "platform/value/plist.h"

namespace platform::srppairing {

namespace {

// Created once and not destroyed, so a thread still running at process exit does not meet a dead
// mutex.
std::mutex &peersLock() {
    static std::mutex *m = new std::mutex;
    return *m;
}

std::string peersFile() { return paths::resolve(kPeersPath); }

// Keys the caller does not name stay as they are: a saved {a, b} merged with {b: null, c: 1}
// becomes {a, c}.
void merge(Value::Dictionary &into, const Value::Dictionary &from) {
    for (const auto &[key, value] : from) {
        if (value.isNull())
            into.erase(key);
        else
            into[key] = value;
    }
}

std::optional<std::vector<Peer>> load(Error *error) {
    std::vector<Peer> peers;
    struct stat st {};
    if (::stat(peersFile().c_str(), &st) != 0) {
        // No file yet means no peer yet, so the list is empty and no error is set. Any other
        // failure stops here, which keeps savePeer from replacing a list it could not read.
        if (errno == ENOENT) return peers;
        setError(error, Error(kErrorDomain, 1));
        return std::nullopt;
    }
    Error readError;
    auto file = plist::readFile(peersFile(), &readError);
    if (!file || !file->isArray()) {
        setError(error, file ? Error(kErrorDomain, 2) : readError);
        return std::nullopt;
    }
    for (const Value &entry : *file->asArray()) {
        const Value *id = entry.get("identifier");
        // An entry without a string identifier is skipped, and so leaves the file at the next
        // store.
        if (!id || !id->isString()) continue;
        Peer p;
        p.identifier = *id->asString();
        if (const Value *info = entry.get("info"); info && info->isDictionary()) p.info = *info->asDictionary();
        if (const Value *acl = entry.get("accessList"); acl && acl->isDictionary())
            p.accessList = *acl->asDictionary();
        if (const Value *pk = entry.get("publicKey"); pk && pk->isData()) p.publicKey = *pk->asData();
        peers.push_back(std::move(p));
    }
    return peers;
}

bool store(const std::vector<Peer> &peers, Error *error) {
    std::string path = peersFile();
    paths::makeDirectories(path.substr(0, path.rfind('/')), 0700);
    Value::Array out;
    for (const Peer &p : peers) {
        Value entry = Value::dictionary();
        entry.set("identifier", Value(p.identifier));
        entry.set("info", Value(p.info));
        entry.set("accessList", Value(p.accessList));
        if (!p.publicKey.empty()) entry.set("publicKey", Value(p.publicKey));
        out.push_back(std::move(entry));
    }
    return plist::writeFileAtomically(path, Value(std::move(out)), plist::Format::Binary, error, 0600);
}

}  // namespace

std::optional<std::vector<Peer>> copyPeers(Error *error) {
    std::lock_guard guard(peersLock());
    return load(error);
}

bool savePeer(const Peer &peer, Error *error) {
    if (peer.identifier.empty()) {
        setError(error, Error(kErrorDomain, 3));
        return false;
    }
    std::lock_guard guard(peersLock());
    auto peers = load(error);
    if (!peers) return false;
    Peer *found = nullptr;
    for (Peer &p : *peers)
        if (p.identifier == peer.identifier) found = &p;
    if (!found) {
        peers->push_back(Peer{peer.identifier, {}, {}, {}});
        found = &peers->back();
    }
    merge(found->info, peer.info);
    merge(found->accessList, peer.accessList);
    if (!peer.publicKey.empty()) found->publicKey = peer.publicKey;
    return store(*peers, error);
}

bool removePeer(const std::string &identifier, Error *error) {
    std::lock_guard guard(peersLock());
    auto peers = load(error);
    if (!peers) return false;
    std::erase_if(*peers, [&](const Peer &p) { return p.identifier == identifier; });
    return store(*peers, error);
}

}  // namespace platform::srppairing
