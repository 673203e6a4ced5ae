/*
 * Sends messages through av_log() and reads back what the handler set by InstallFFmpegLog() wrote
 * to the media log. One test checks wording, level and the dropping of a repeated line, the other
 * has eight threads log at once. Both start capturing the log before they install the handler.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "mediaoutput/FFmpegLog.h"
#include "support/CapturedLog.h"

namespace {

// Searches on from one character past each hit, so overlapping hits count as well: "aa" is found
// twice in "aaa".
size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        n++;
    }
    return n;
}

TEST(FFmpegLogTest, LinesGoToTheMediaLogOnceWithTheMediaNamed) {
    CapturedLog log("excess:mediaout");
    InstallFFmpegLog();
    SetFFmpegLogMedia("song.mp3");
    av_log(nullptr, AV_LOG_WARNING, "a warning\n");
    av_log(nullptr, AV_LOG_WARNING, "a warning\n");
    // Sent as a warning but expected as Verbose, so the log must be captured at a level that still
    // records it.
    av_log(nullptr, AV_LOG_WARNING, "Could not update timestamps for skipped samples.\n");
    av_log(nullptr, AV_LOG_ERROR, "broken\n");
    const std::string text = log.text();
    EXPECT_EQ(Count(text, "Warn: \"song.mp3\" - a warning"), 1u);
    EXPECT_EQ(Count(text, "Verbose: \"song.mp3\" - Could not update timestamps"), 1u);
    EXPECT_EQ(Count(text, "[error] \"song.mp3\" - broken"), 1u);
}

// Codec threads log at once; each line arrives whole (ThreadSanitizer
// watches the shared buffers).
TEST(FFmpegLogTest, ThreadsLogAtOnce) {
    CapturedLog log("info:mediaout");
    InstallFFmpegLog();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([t] {
            for (int i = 0; i < 200; i++) {
                av_log(nullptr, AV_LOG_INFO, "thread %d line %d\n", t, i);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    const std::string text = log.text();
    // Each of the 1600 lines differs in its thread or line number, so none may be dropped as a
    // repeat.
    EXPECT_EQ(Count(text, "Info: "), 8u * 200);
    EXPECT_EQ(Count(text, "thread 7 line 199\n"), 1u);
}

} // namespace
