#pragma once
// Download consumers: where the bytes of an asset archive go as they
// arrive. The file consumer appends them to the archive file; both know how
// many bytes they hold, which is where an interrupted transfer resumes.

#include <memory>

#include "software/assets/as_support.h"

namespace software {

class ASDownloadConsumer {
  public:
    explicit ASDownloadConsumer(URL url) : _url(std::move(url)) {}
    virtual ~ASDownloadConsumer() = default;
    virtual void resumeAtOffset(int64_t offset) = 0;
    virtual bool consumeDataError(const Bytes &data, Error *error) = 0;
    virtual void suspend() = 0;
    virtual void finish() = 0;
    int64_t bytesConsumed() const { return _bytesConsumed; }
    void setBytesConsumed(int64_t n) { _bytesConsumed = n; }
    const URL &url() const { return _url; }

  protected:
    URL _url;
    int64_t _bytesConsumed = 0;
};

class ASFileDownloadConsumer : public ASDownloadConsumer {
  public:
    // Null when the file cannot be opened; an existing partial archive is
    // continued at its end.
    static std::unique_ptr<ASFileDownloadConsumer> initWithURL(const URL &url);
    ~ASFileDownloadConsumer() override;
    void resumeAtOffset(int64_t offset) override;
    bool consumeDataError(const Bytes &data, Error *error) override;
    void suspend() override {}
    void finish() override;

  private:
    explicit ASFileDownloadConsumer(URL url) : ASDownloadConsumer(std::move(url)) {}
    bool _openOutputFile();
    int _fd = -1;
};

}  // namespace software
