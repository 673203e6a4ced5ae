/*
 * Maps media names to existing files in the music and videos folders. The audio and video lookups
 * try a variant with the HostName setting before the plain name, and refuse names with control
 * characters and files outside both folders. HasAudioForMedia() yields a full path, while the
 * video lookups yield a name relative to the videos folder and can find a video for an audio name
 * by trying other extensions. FindMediaFile() takes a name as given, without variants.
 */
#include "mediaoutput/MediaFiles.h"

#include <filesystem>
#include <map>
#include <set>
#include <vector>

#include "base/files.h"
#include "base/log.h"
#include "base/settings.h"
#include "base/strings.h"

namespace {

// Lookups are exact: "mp3" and "MP3" match but "Mp3" does not, so GetVideoFilenameForMedia()
// lowers an extension before it asks.
const std::set<std::string> AUDIO_EXTS = {"mp3", "ogg", "m4a", "m4p", "wav", "au", "wma", "flac", "aac",
                                          "MP3", "OGG", "M4A", "M4P", "WAV", "AU", "WMA", "FLAC", "AAC"};

// Walked in byte order, so an audio name finds an upper-case video extension
// before a lower-case one.
const std::map<std::string, std::string> VIDEO_EXTS = {
    {"mp4", "mp4"}, {"avi", "avi"}, {"mov", "mov"}, {"mkv", "mkv"}, {"mpg", "mpg"}, {"mpeg", "mpeg"},
    {"MP4", "mp4"}, {"AVI", "avi"}, {"MOV", "mov"}, {"MKV", "mkv"}, {"MPG", "mpg"}, {"MPEG", "mpeg"},
};

std::string musicFolder() {
    return getVyrMediaDir() + "/music";
}

std::string videoFolder() {
    return getVyrMediaDir() + "/videos";
}

// A candidate that does not exist is no news; one that exists outside the
// media folders is refused aloud, as it is either a mistake or an attempt to
// read another file.
bool isMediaFile(const std::string& path) {
    if (!FileExists(path)) {
        return false;
    }
    if (IsFileInsideFolder(path, musicFolder()) || IsFileInsideFolder(path, videoFolder())) {
        return true;
    }
    LogWarn(Loggers::MediaOut, "Not using %s: media files must lie in %s or %s\n", escapeForLog(path).c_str(),
            musicFolder().c_str(), videoFolder().c_str());
    return false;
}

bool usableName(const std::string& name) {
    if (!HasControlCharacter(name)) {
        return true;
    }
    LogWarn(Loggers::MediaOut, "Refusing media name \"%s\": it holds control characters\n",
            escapeForLog(name).c_str());
    return false;
}

// The name with "-<host>" before its last "." (at the end without one).
std::string hostVariant(const std::string& name, const std::string& host) {
    // With host "den", "show.mp3" becomes "show-den.mp3" and "show" becomes "show-den".
    size_t dot = name.rfind('.');
    if (dot == std::string::npos) {
        return name + "-" + host;
    }
    return name.substr(0, dot) + "-" + host + name.substr(dot);
}

} // namespace

bool IsExtensionAudio(const std::string& ext) {
    return AUDIO_EXTS.count(ext) != 0;
}

bool IsExtensionVideo(const std::string& ext) {
    return VIDEO_EXTS.count(ext) != 0;
}

bool HasAudioForMedia(std::string& name) {
    if (!usableName(name)) {
        return false;
    }
    std::vector<std::string> names;
    const std::string host = getSetting("HostName");
    if (!host.empty()) {
        names.push_back(hostVariant(name, host));
    }
    names.push_back(name);
    for (const std::string& candidate : names) {
        // An absolute name is used as it stands, but isMediaFile() still requires it to lie in one
        // of the media folders. The caller's name changes only on success.
        const std::string path = startsWith(candidate, "/") ? candidate : musicFolder() + "/" + candidate;
        if (isMediaFile(path)) {
            name = path;
            return true;
        }
    }
    return false;
}

std::string GetVideoFilenameForMedia(const std::string& name, std::string& videoExt) {
    videoExt.clear();
    if (!usableName(name)) {
        return "";
    }
    const size_t dot = name.rfind('.');
    const std::string ext = dot == std::string::npos ? name : name.substr(dot + 1);
    const std::string lowerExt = toLowerCopy(ext);
    // The names before the extension, "." included; the host's first.
    std::vector<std::string> bases;
    const std::string host = getSetting("HostName");
    if (!host.empty()) {
        bases.push_back(name.substr(0, dot) + "-" + host + ".");
    }
    bases.push_back(dot == std::string::npos ? "" : name.substr(0, dot + 1));

    auto found = [&](const std::string& base, const std::string& videoExtension) {
        return isMediaFile(videoFolder() + "/" + base + videoExtension);
    };
    // For a video name the given spelling is tried before the lower-case one: with host "den",
    // "Clip.MP4" leads to "Clip-den.MP4", "Clip-den.mp4", "Clip.MP4" and "Clip.mp4", in that
    // order.
    if (IsExtensionVideo(lowerExt)) {
        for (const std::string& base : bases) {
            for (const std::string& candidate : {ext, lowerExt}) {
                if (found(base, candidate)) {
                    videoExt = lowerExt;
                    return base + candidate;
                }
            }
        }
    } else if (IsExtensionAudio(lowerExt)) {
        // The extension is the outer loop, so it outweighs the host: for "song.mp3" a plain
        // "song.AVI" is found before "song-den.mp4".
        for (const auto& [candidate, lower] : VIDEO_EXTS) {
            for (const std::string& base : bases) {
                if (found(base, candidate)) {
                    videoExt = lower;
                    return base + candidate;
                }
            }
        }
    }
    return "";
}

bool HasVideoForMedia(std::string& name) {
    std::string videoExt;
    std::string video = GetVideoFilenameForMedia(name, videoExt);
    if (video.empty()) {
        return false;
    }
    // Unlike in HasAudioForMedia(), the new name is relative to the videos folder.
    name = video;
    return true;
}

std::string FindMediaFile(const std::string& name) {
    const std::string music = musicFolder();
    const std::string videos = videoFolder();
    if (IsPlainFileName(name)) {
        // The music folder comes first, so it wins when both folders hold the name.
        for (const std::string& folder : {music, videos}) {
            if (FileExists(folder + "/" + name)) {
                return folder + "/" + name;
            }
        }
        LogErr(Loggers::MediaOut, "%s does not exist!\n", (videos + "/" + name).c_str());
        return "";
    }
    std::error_code error;
    // Links and ".." are resolved before the folder test, so a link in the music folder that leads
    // elsewhere is refused. The resolved path is also what is returned, so the caller opens the
    // path that was tested. A file that does not exist fails here already.
    const std::filesystem::path real = std::filesystem::canonical(name, error);
    if (error) {
        LogErr(Loggers::MediaOut, "%s does not exist!\n", name.c_str());
        return "";
    }
    if (!IsFileInsideFolder(real.string(), music) && !IsFileInsideFolder(real.string(), videos)) {
        LogErr(Loggers::MediaOut, "%s is not in the music or videos folder; it is not played\n", name.c_str());
        return "";
    }
    return real.string();
}
