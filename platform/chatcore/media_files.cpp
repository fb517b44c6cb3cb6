// What attachment files hold, read through the descriptor the attachments
// folder's walk gave: media durations by libavformat, pictures' sizes by
// gdk-pixbuf (only the header is read, so a huge picture costs nothing
// but its header).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

}  // namespace

std::optional<double> IMAttachmentMediaDuration(const std::string &devicePath) {
    Descriptor file{IMOpenAttachmentFile(devicePath)};
    if (file.fd < 0) return std::nullopt;
    // The opened file itself, never the path again.
    const std::string self = "/proc/self/fd/" + std::to_string(file.fd);
    av_log_set_level(AV_LOG_QUIET);
    AVFormatContext *context = nullptr;
    if (avformat_open_input(&context, self.c_str(), nullptr, nullptr) != 0) return std::nullopt;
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
