// What attachment files hold, read through the descriptor the attachments
// folder's walk gave and nothing else: media durations by libavformat,
// pictures' sizes by gdk-pixbuf (only the header is read, so a huge picture
// costs nothing but its header).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}
#include <gdk-pixbuf/gdk-pixbuf.h>

#include "platform/chatcore/chat_core.h"

namespace platform::chatcore {

namespace {

constexpr size_t kMaxImageBytes = 64u * 1024 * 1024;

struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// The demuxer reads the opened file itself, never a path.
int readFile(void *opaque, uint8_t *buffer, int size) {
    const int fd = *static_cast<const int *>(opaque);
    ssize_t n;
    do n = ::read(fd, buffer, static_cast<size_t>(size));
    while (n < 0 && errno == EINTR);
    if (n < 0) return AVERROR(errno);
    return n == 0 ? AVERROR_EOF : static_cast<int>(n);
}

int64_t seekFile(void *opaque, int64_t offset, int whence) {
    const int fd = *static_cast<const int *>(opaque);
    if (whence == AVSEEK_SIZE) {
        struct stat st {};
        return ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : AVERROR(errno);
    }
    const off_t at = ::lseek(fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : static_cast<int64_t>(at);
}

// A file that names others (a playlist, a reference movie) is the sender's
// word: nothing it names is opened, inside the folder or out, nor fetched.
int refuseOtherFiles(AVFormatContext *, AVIOContext **, const char *, int, AVDictionary **) { return AVERROR(EPERM); }

}  // namespace

std::optional<double> IMAttachmentMediaDuration(const std::string &devicePath) {
    Descriptor file{IMOpenAttachmentFile(devicePath)};
    if (file.fd < 0) return std::nullopt;
    av_log_set_level(AV_LOG_QUIET);
    constexpr int kBufferSize = 64 * 1024;
    auto *buffer = static_cast<unsigned char *>(av_malloc(kBufferSize));
    if (!buffer) return std::nullopt;
    AVIOContext *io = avio_alloc_context(buffer, kBufferSize, 0, &file.fd, readFile, nullptr, seekFile);
    if (!io) {
        av_free(buffer);
        return std::nullopt;
    }
    struct Io {
        AVIOContext *io;
        ~Io() {
            av_freep(&io->buffer);  // the context may have replaced the first one
            avio_context_free(&io);
        }
    } held{io};
    AVFormatContext *context = avformat_alloc_context();
    if (!context) return std::nullopt;
    context->pb = io;
    context->flags |= AVFMT_FLAG_CUSTOM_IO;
    context->io_open = refuseOtherFiles;
    // A context that fails to open is freed by the call.
    if (avformat_open_input(&context, nullptr, nullptr, nullptr) != 0) return std::nullopt;
    std::optional<double> seconds;
    if (avformat_find_stream_info(context, nullptr) >= 0 && context->duration != AV_NOPTS_VALUE &&
        context->duration > 0)
        seconds = static_cast<double>(context->duration) / AV_TIME_BASE;
    avformat_close_input(&context);
    return seconds;
}

std::optional<IMImageProperties> IMAttachmentImageProperties(const std::string &devicePath) {
    Descriptor file{IMOpenAttachmentFile(devicePath)};
    if (file.fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(file.fd, &st) != 0 || st.st_size <= 0 || static_cast<size_t>(st.st_size) > kMaxImageBytes)
        return std::nullopt;

    // The picture's size is all that is asked: once its header has given
    // it, the loader is told to make nothing (a size of 0) and is fed no
    // more, so a small file that would decode to gigabytes costs nothing.
    struct Seen {
        IMImageProperties properties;
        bool prepared = false;
    } seen;
    GdkPixbufLoader *loader = gdk_pixbuf_loader_new();
    g_signal_connect(loader, "size-prepared",
                     G_CALLBACK(+[](GdkPixbufLoader *l, gint width, gint height, gpointer data) {
                         auto *s = static_cast<Seen *>(data);
                         s->properties.width = width > 0 ? static_cast<uint64_t>(width) : 0;
                         s->properties.height = height > 0 ? static_cast<uint64_t>(height) : 0;
                         s->prepared = true;
                         gdk_pixbuf_loader_set_size(l, 0, 0);
                     }),
                     &seen);
    std::vector<guchar> buffer(64 * 1024);
    for (;;) {
        const ssize_t n = ::read(file.fd, buffer.data(), buffer.size());
        if (n <= 0) break;
        // The loader refuses to go on once it makes nothing: that is the
        // end of the header, not a bad picture.
        if (!gdk_pixbuf_loader_write(loader, buffer.data(), static_cast<gsize>(n), nullptr) || seen.prepared) break;
    }
    gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
    if (!seen.prepared || (seen.properties.width == 0 && seen.properties.height == 0)) return std::nullopt;
    seen.properties.frameCount = 1;
    return seen.properties;
}

}  // namespace platform::chatcore
