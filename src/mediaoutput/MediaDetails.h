#pragma once

#include <mutex>
#include <string>

// The tags and length of the media that plays, for plug-ins and the status
// of media entries. Read from the file's container, without decoding.
class MediaDetails {
public:
    static MediaDetails INSTANCE;

    // Reads `path` (a full path, or a name in the music or videos folder);
    // a file that cannot be read leaves everything empty.
    void ParseMedia(const std::string& path);
    void Clear();

    std::string title() const;
    std::string artist() const;
    std::string album() const;
    int lengthSeconds() const;

private:
    mutable std::mutex lock;  // the API's workers read while the main thread parses
    std::string title_;
    std::string artist_;
    std::string album_;
    int length_ = 0;
};
