#pragma once
// Download consumers: where the bytes of an asset archive go as they
// arrive. The file consumer appends them to the archive file; the streaming
// one unpacks them into the archive folder as they come and checks their
// SHA-1 on the way. Both know how many bytes they hold, which is where an
// interrupted transfer resumes.

#include <memory>

#include "platform/archivecopier/sz_extractor.h"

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
    // What the last finish() found wrong with the transfer, if anything.
    virtual std::optional<Error> finishError() const { return std::nullopt; }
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

class ASStreamingZipDownloadConsumer : public ASDownloadConsumer {
  public:
    // expectedHash: the archive's 20-byte SHA-1; downloadSize: its bytes,
    // one hashed chunk. Null when the extractor cannot be made.
    static std::unique_ptr<ASStreamingZipDownloadConsumer> initWithURLDownloadSizeExpectedHash(
        const URL &url, int64_t downloadSize, const Bytes &expectedHash);
    ~ASStreamingZipDownloadConsumer() override;
    void resumeAtOffset(int64_t offset) override;
    bool consumeDataError(const Bytes &data, Error *error) override;
    void suspend() override;
    void finish() override;
    std::optional<Error> finishError() const override { return _finishError; }

    static std::string _hashToString(const Bytes &hash);

  private:
    explicit ASStreamingZipDownloadConsumer(URL url) : ASDownloadConsumer(std::move(url)) {}
    bool _createExtractor(Error *error);
    void _dropExtractor();

    std::shared_ptr<platform::archivecopier::SZExtractor> _extractor;
    std::string _expectedHash;
    int64_t _expectedSize = 0;
    URL _tmpPath;
    // The transfer restarted somewhere the extraction cannot continue from.
    bool _misaligned = false;
    std::optional<Error> _finishError;
};

}  // namespace software
