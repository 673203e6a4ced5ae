// Which file a media name stands for, with and without a host name, and
// names that try to leave the media folders.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "mediaoutput/MediaFiles.h"
#include "support/CapturedLog.h"
#include "support/ScopedSetting.h"
#include "support/TempMediaDir.h"

namespace {

// Lays out a music and a videos folder in which some files also have a "-show1" variant for the
// host of that name, and one file that lies outside both.
class MediaFilesTest : public ::testing::Test {
protected:
    MediaFilesTest() {
        for (const char* file : {"music/song.mp3", "music/song-show1.mp3", "music/other.mp3", "music/sub/deep.mp3",
                                 "videos/clip.mp4", "videos/clip-show1.mp4", "videos/both.MP4", "videos/both.mp4",
                                 "videos/song.MOV", "videos/song.mp4", "videos/song-show1.mov", "videos/other.mkv",
                                 "outside.mp3"}) {
            // Also makes nested folders such as music/sub, and does nothing when the folder is
            // already there.
            std::filesystem::create_directories(std::filesystem::path(media.file(file)).parent_path());
            media.write(file, "media");
        }
        // The link itself lies in the music folder but leads out of it, so checking the name alone
        // would not be enough to refuse it.
        std::filesystem::create_symlink(media.file("outside.mp3"), media.file("music/link.mp3"));
    }

    TempMediaDir media;
};

// Spelling counts: mixed case such as "Mp3" matches nothing, nor does a trailing space. An
// extension taken for one kind must be refused for the other.
TEST(MediaExtensions, AreMatchedExactly) {
    for (const char* ext : {"mp3", "MP3", "ogg", "m4a", "m4p", "wav", "au", "wma", "flac", "FLAC", "aac", "AAC"}) {
        EXPECT_TRUE(IsExtensionAudio(ext)) << ext;
        EXPECT_FALSE(IsExtensionVideo(ext)) << ext;
    }
    for (const char* ext : {"mp4", "MP4", "avi", "AVI", "mov", "mkv", "mpg", "mpeg", "MPEG"}) {
        EXPECT_TRUE(IsExtensionVideo(ext)) << ext;
        EXPECT_FALSE(IsExtensionAudio(ext)) << ext;
    }
    for (const char* ext : {"Mp3", "Mp4", "txt", "", "mp3 "}) {
        EXPECT_FALSE(IsExtensionAudio(ext) || IsExtensionVideo(ext)) << ext;
    }
}

// HasAudioForMedia() changes its argument: a find replaces it with the full path, a miss leaves it
// as it was. For host show1, song.mp3 becomes song-show1.mp3, while other.mp3 has no variant and
// gives the plain file. Full paths are treated the same way.
TEST_F(MediaFilesTest, AudioIsFoundInTheMusicFolderWithTheHostsVariantFirst) {
    struct Case {
        const char* host;
        std::string name;
        std::string found;  // empty: nothing is found and the name stays
    };
    const std::string music = media.file("music/");
    const Case cases[] = {
        {"", "song.mp3", music + "song.mp3"},
        {"", "missing.mp3", ""},
        {"", music + "song.mp3", music + "song.mp3"},
        {"", "sub/deep.mp3", music + "sub/deep.mp3"},
        {"show1", "song.mp3", music + "song-show1.mp3"},
        {"show1", "other.mp3", music + "other.mp3"},
        {"show1", music + "song.mp3", music + "song-show1.mp3"},
        {"show1", music + "other.mp3", music + "other.mp3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.host) + " " + c.name);
        ScopedSetting host("HostName", c.host);
        std::string name = c.name;
        EXPECT_EQ(HasAudioForMedia(name), !c.found.empty());
        EXPECT_EQ(name, c.found.empty() ? c.name : c.found);
    }
}

// An audio name leads to a video with the same stem: other.ogg finds other.mkv. other.txt finds
// nothing although that video exists, because its extension is neither audio nor video.
TEST_F(MediaFilesTest, TheVideoOfANameIsFoundInTheVideosFolder) {
    struct Case {
        const char* host;
        const char* name;
        const char* video;  // relative to the videos folder
        // Lower case even where the file's own extension is not: song.MOV gives "mov".
        const char* videoExt;
    };
    // With both.MP4 and both.mp4 present, the name as spelled wins; clip.MP4 does not exist and
    // falls back to clip.mp4.
    const Case cases[] = {
        {"", "clip.mp4", "clip.mp4", "mp4"},
        {"", "clip.MP4", "clip.mp4", "mp4"},
        {"", "both.MP4", "both.MP4", "mp4"},
        {"", "both.mp4", "both.mp4", "mp4"},
        // Upper-case extensions are tried first.
        {"", "song.mp3", "song.MOV", "mov"},
        {"", "other.ogg", "other.mkv", "mkv"},
        {"", "other.txt", "", ""},
        {"", "clip", "", ""},
        {"", "missing.mp3", "", ""},
        {"show1", "clip.mp4", "clip-show1.mp4", "mp4"},
        {"show1", "other.mp3", "other.mkv", "mkv"},
        // The extension order ranks above the host's variant.
        {"show1", "song.mp3", "song.MOV", "mov"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.host) + " " + c.name);
        ScopedSetting host("HostName", c.host);
        // Filled beforehand so that a lookup without a result is seen to clear it.
        std::string videoExt = "stale";
        EXPECT_EQ(GetVideoFilenameForMedia(c.name, videoExt), c.video);
        EXPECT_EQ(videoExt, c.videoExt);
        // HasVideoForMedia() has to agree with the lookup above. It replaces the name with the
        // file found, still relative to the videos folder, or leaves it alone.
        std::string name = c.name;
        EXPECT_EQ(HasVideoForMedia(name), *c.video != '\0');
        EXPECT_EQ(name, *c.video ? c.video : c.name);
    }
}

TEST_F(MediaFilesTest, NamesThatLeadOutOfTheMediaFoldersFindNothing) {
    CapturedLog log;
    const std::string outside = media.file("outside.mp3");
    // Gives the "../outside" names a real file to point at, so their empty result comes from the
    // refusal and not from a missing file.
    media.write("outside.mp4", "media");
    for (const std::string& unsafe : {outside, std::string("../outside.mp3"), std::string("link.mp3"),
                                      media.file("music/../outside.mp3"), std::string("song.mp3\n"),
                                      std::string("/etc/passwd")}) {
        SCOPED_TRACE(unsafe);
        std::string name = unsafe;
        EXPECT_FALSE(HasAudioForMedia(name));
        EXPECT_EQ(name, unsafe);
    }
    // clip.mp4 exists, so the control character at the end is all that makes the last name fail.
    for (const char* unsafe : {"../outside.mp4", "../outside.mp3", "clip.mp4\x1b"}) {
        SCOPED_TRACE(unsafe);
        std::string videoExt;
        EXPECT_EQ(GetVideoFilenameForMedia(unsafe, videoExt), "");
        EXPECT_EQ(videoExt, "");
    }
    EXPECT_TRUE(log.contains("Not using " + outside + ": media files must lie in"));
    EXPECT_TRUE(log.contains("Not using " + media.file("videos/../outside.mp4")));
    // The newline has to show up in the log as a backslash and an n, so that a name cannot begin a
    // log line of its own.
    EXPECT_TRUE(log.contains("Refusing media name \"song.mp3\\n\": it holds control characters"));

    // A relative name is not looked up in the working directory.
    const std::string before = std::filesystem::current_path();
    // outside.mp3 now lies in the working directory, where a plain relative lookup would find it.
    // The directory belongs to the whole process and is therefore put back below.
    ASSERT_EQ(chdir(media.path().c_str()), 0);
    std::string name = "outside.mp3";
    // EXPECT rather than ASSERT lets the test reach the change back even when this fails.
    EXPECT_FALSE(HasAudioForMedia(name));
    ASSERT_EQ(chdir(before.c_str()), 0);
}

} // namespace
