/*
 * Keeps the tags and length read from a media file's container. ParseMedia() resolves the name,
 * opens the file and stores the values; the getters return copies under the same lock.
 */
#include "mediaoutput/MediaDetails.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include <memory>

#include "base/files.h"
#include "base/log.h"
#include "mediaoutput/MediaFiles.h"

MediaDetails MediaDetails::INSTANCE;

namespace {

struct FormatCloser {
    void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};

std::string tag(AVFormatContext* context, const char* key) {
    const AVDictionaryEntry* entry = av_dict_get(context->metadata, key, nullptr, 0);
    return entry ? entry->value : "";
}

} // namespace

void MediaDetails::ParseMedia(const std::string& name) {
    // Clearing first means that the early returns below leave nothing of the previous media
    // behind.
    Clear();
    const std::string path = FindMediaFile(name);
    AVFormatContext* raw = nullptr;
    if (path.empty()) {
        return;
    }
    if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) != 0) {
        LogWarn(Loggers::MediaOut, "No tags or length for %s: the file is no media file FFmpeg can read\n",
                path.c_str());
        return;
    }
    std::unique_ptr<AVFormatContext, FormatCloser> context(raw);
    avformat_find_stream_info(context.get(), nullptr);
    // Locked only after the file has been read, so readers wait just for the assignments and see
    // the four values change together.
    std::lock_guard guard(lock);
    title_ = tag(context.get(), "title");
    artist_ = tag(context.get(), "artist");
    album_ = tag(context.get(), "album");
    // FFmpeg counts the duration in microseconds; 215900000 becomes 215 seconds. An unknown
    // duration is negative and gives 0.
    length_ = context->duration > 0 ? int(context->duration / AV_TIME_BASE) : 0;
}

void MediaDetails::Clear() {
    std::lock_guard guard(lock);
    title_.clear();
    artist_.clear();
    album_.clear();
    length_ = 0;
}

std::string MediaDetails::title() const {
    std::lock_guard guard(lock);
    return title_;
}

std::string MediaDetails::artist() const {
    std::lock_guard guard(lock);
    return artist_;
}

std::string MediaDetails::album() const {
    std::lock_guard guard(lock);
    return album_;
}

int MediaDetails::lengthSeconds() const {
    std::lock_guard guard(lock);
    return length_;
}
