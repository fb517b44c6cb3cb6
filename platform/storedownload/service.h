#pragma once
// The store download service that corvel-storedownloadd serves: one queue
// of downloads for every client, kept in SQLite under the data root, run one
// transfer at a time through URL loading, first download first among those
// whose policy rule the network and power allow now.
//
// A transfer writes its media asset's body to the destination (as a
// partial file renamed into place at its end), or unpacks a zip-streamable
// body into the destination folder while it arrives, checking SHA-1 digests
// per chunk. When an asset's transfer fails the next asset is tried; the
// last one's failure fails the download. A transfer cut short (a stop, a
// pause, the process's end) starts again from its first byte.
//
// Requests ("request" key; each reply carries "error" on failure, an error
// of kSSErrorDomain):
//   "list" {kinds}                     -> {"downloads": [...]}, queue order
//   "add" {downloads, [before]}        the downloads queued, before another
//   "move" {persistentIdentifiers, before}
//   "replace" {download}               priority, policy rule, discretionary
//   "cancel" | "pause" | "resume" | "finish" {persistentIdentifiers}
//   "observe" {kinds}                  then {"event": "changed", "downloads"}
//                                      for every change of those kinds
//   "hold" {on}                        control: no transfer starts while on
// Clients need kClientEntitlement, "hold" kControlEntitlement. A destination
// must be a file URL under the data root, without "..", and nothing is
// written through a link.

#include <memory>
#include <string>

#include "platform/dispatch/queue.h"
#include "platform/ipc/connection.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::storedownload {

class StoreDownloadService {
  public:
    struct Options {
        // The queue's file (a host path); empty: kQueuePath under the root.
        std::string queuePath;
        // Seconds the service waits for each answer of a zip extractor.
        double extractorWaitSeconds = 120;
    };

    // Opens the queue; every request and transfer event runs on `queue`.
    // Null with the error when the queue's file cannot be opened.
    static std::shared_ptr<StoreDownloadService> create(std::shared_ptr<dispatch::Queue> queue, Options options,
                                                        Error *error = nullptr);
    ~StoreDownloadService();

    // On the service's queue.
    void handle(const std::shared_ptr<ipc::Connection> &peer, const Value &message);
    // Ends the transfer under way (it starts again at the next start) and
    // the observations; on the service's queue.
    void stop();

    struct State;
    explicit StoreDownloadService(std::shared_ptr<State> state);

  private:
    std::shared_ptr<State> s_;
};

}  // namespace platform::storedownload
