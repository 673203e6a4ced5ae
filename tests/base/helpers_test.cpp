#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "support/TempMediaDir.h"

namespace {

TEST(Strings, SplitTrimAndReplace) {
    EXPECT_EQ(split("a,b,,c", ','), (std::vector<std::string>{"a", "b", "", "c"}));
    EXPECT_EQ(split("", ','), (std::vector<std::string>{""}));
    EXPECT_EQ(TrimWhiteSpace("  x y \t\n"), "x y");
    EXPECT_EQ(TrimWhiteSpace(" \t "), "");
    std::string s = "aXbXc";
    replaceAll(s, "X", "XX");
    EXPECT_EQ(s, "aXXbXXc");
    EXPECT_TRUE(replaceStart(s, "aX", ""));
    EXPECT_FALSE(replaceEnd(s, "zz", ""));
    EXPECT_TRUE(replaceEnd(s, "c", "d"));
    EXPECT_EQ(s, "XbXXd");
}

TEST(Strings, SimpleTags) {
    std::string xml = "<root><model a='1'>K8-PB</model><modelX>no</modelX></root>";
    EXPECT_EQ(getSimpleXMLTag(xml, "model"), "K8-PB");
    EXPECT_EQ(getSimpleXMLTag(xml, "missing"), "");
    EXPECT_EQ(getSimpleHTMLTTag("<title>Device 7<br></title>", "title"), "Device 7");
    std::smatch m;
    std::string text = "fw v2.31 build";
    ASSERT_TRUE(std::regex_search(text, m, RegExCache("v([0-9.]+)").regex()));
    EXPECT_EQ(m[1], "2.31");
}

TEST(Strings, PlainFileNames) {
    for (const char* good : {"show.vseq", "a b.json", "x..y"}) {
        EXPECT_EQ(IsPlainFileName(good), std::string(good) != "x..y") << good;
    }
    for (const char* bad : {"", ".", "..", "../etc/passwd", "a/b", "tab\tname"}) {
        EXPECT_FALSE(IsPlainFileName(bad)) << bad;
    }
}

TEST(Strings, EscapeForLogKeepsEveryEntryOnItsOwnLine) {
    struct Case {
        std::string text;
        std::string logged;
    };
    const Case cases[] = {
        {"/vyrd/status?x=1", "/vyrd/status?x=1"},
        {"a\nFAKE b", "a\\nFAKE b"},
        {"\r\t", "\\r\\t"},
        {"\x1b[31mred", "\\x1b[31mred"},
        {std::string("a\0b", 3), "a\\x00b"},
        {"\x7f", "\\x7f"},
        {"back\\n", "back\\\\n"},  // a literal backslash-n stays told apart from a line end
        {"Gr\xc3\xbc\xc3\x9f" "e \xe2\x9c\x93 \xf0\x9f\x8e\x86",
         "Gr\xc3\xbc\xc3\x9f" "e \xe2\x9c\x93 \xf0\x9f\x8e\x86"},
        // C1 controls (NEL, CSI) and the Unicode line and paragraph separators
        {"\xc2\x85 \xc2\x9b \xe2\x80\xa8 \xe2\x80\xa9", "\\u0085 \\u009b \\u2028 \\u2029"},
        {"cut \xc3", "cut \\xc3"},
        {"\xe2\x9c x", "\\xe2\\x9c x"},             // three-byte form cut short
        {"\xc0\xaf", "\\xc0\\xaf"},                 // overlong '/'
        {"\xe0\x80\xaf", "\\xe0\\x80\\xaf"},        // overlong '/' in three bytes
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},        // a surrogate
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // beyond U+10FFFF
        {"\x80\xff", "\\x80\\xff"},
        {"", ""},
    };
    for (const Case& test : cases) {
        EXPECT_EQ(escapeForLog(test.text), test.logged) << test.logged;
    }
}

TEST(Json, TypedMembersRefuseWrongTypes) {
    Json::Value v;
    ASSERT_TRUE(LoadJsonFromString(R"({"n": 5, "s": "7", "t": "text", "b": true, "o": {}, "f": 2.5})", v));
    EXPECT_EQ(jsonInt(v, "n", 0), 5);
    EXPECT_EQ(jsonInt(v, "s", 0), 7);
    EXPECT_EQ(jsonInt(v, "absent", 9), 9);
    EXPECT_EQ(jsonDouble(v, "f", 0), 2.5);
    EXPECT_TRUE(jsonBool(v, "b", false));
    EXPECT_EQ(jsonString(v, "n", ""), "5");
    EXPECT_THROW(jsonInt(v, "t", 0), JsonTypeError);
    EXPECT_THROW(jsonInt(v, "o", 0), JsonTypeError);
    EXPECT_THROW(jsonString(v, "o", ""), JsonTypeError);
    EXPECT_THROW(jsonBool(v, "t", false), JsonTypeError);
    Json::Value notObject = 3;
    EXPECT_EQ(jsonInt(notObject, "n", 4), 4);
}

TEST(Json, FilesAndMerge) {
    TempMediaDir media;
    Json::Value v;
    media.write("config/bad.json", "{ not json");
    EXPECT_FALSE(LoadJsonFromFile(media.file("config/bad.json"), v));
    EXPECT_FALSE(LoadJsonFromFile(media.file("config/none.json"), v));

    Json::Value a, b;
    a["x"]["y"] = 1;
    a["keep"] = true;
    b["x"]["z"] = 2;
    MergeJsonValues(a, b);
    ASSERT_TRUE(SaveJsonToFile(a, media.file("config/out.json")));
    Json::Value back;
    ASSERT_TRUE(LoadJsonFromFile(media.file("config/out.json"), back));
    EXPECT_EQ(back["x"]["y"].asInt(), 1);
    EXPECT_EQ(back["x"]["z"].asInt(), 2);
    EXPECT_TRUE(back["keep"].asBool());
    EXPECT_EQ(SaveJsonToString(b), R"({"x":{"z":2}})");
}

TEST(Json, NestingBeyondTheParserLimitIsInvalidNotAnException) {
    auto nested = [](const std::string& open, const std::string& close, int depth) {
        std::string text;
        for (int i = 0; i < depth; i++) {
            text += open;
        }
        text += "1";
        for (int i = 0; i < depth; i++) {
            text += close;
        }
        return text;
    };
    Json::Value v;
    EXPECT_TRUE(LoadJsonFromString(nested("[", "]", 500), v));
    EXPECT_FALSE(LoadJsonFromString(nested("[", "]", 5000), v));
    EXPECT_FALSE(LoadJsonFromString(nested(R"({"a":)", "}", 5000), v));
    EXPECT_FALSE(LoadJsonFromString(std::string(5000, '['), v));

    TempMediaDir media;
    media.write("config/deep.json", nested("[", "]", 5000));
    EXPECT_FALSE(LoadJsonFromFile(media.file("config/deep.json"), v));
}

TEST(Files, HostSpecificVariant) {
    TempMediaDir media;
    media.write("sequences/show.vseq", "");
    media.write("sequences/show-host2.vseq", "");
    std::string name = media.file("sequences/show.vseq");
    EXPECT_FALSE(CheckForHostSpecificFile("host1", name));
    EXPECT_TRUE(CheckForHostSpecificFile("host2", name));
    EXPECT_EQ(name, media.file("sequences/show-host2.vseq"));
}

// Two threads replacing one file (two image entries caching the same
// picture) must not share a temporary file.
TEST(Files, ConcurrentAtomicWritesEachLeaveAWholeFile) {
    TempMediaDir media;
    const std::string path = media.file("tmp/shared.bin");
    std::atomic<int> failures{0};
    std::vector<std::thread> writers;
    for (char fill : {'a', 'b', 'c', 'd'}) {
        writers.emplace_back([&, fill] {
            const std::string contents(256 * 1024, fill);
            for (int i = 0; i < 10; i++) {
                failures += WriteFileAtomically(path, contents) ? 0 : 1;
            }
        });
    }
    for (std::thread& writer : writers) {
        writer.join();
    }
    EXPECT_EQ(failures, 0);
    const std::string result = GetFileContents(path);
    ASSERT_EQ(result.size(), 256u * 1024);
    EXPECT_EQ(result, std::string(result.size(), result[0]));
}

TEST(Process, RunScriptRunsOnlyScriptsOfTheScriptsFolder) {
    TempMediaDir media;
    media.write("scripts/touch.sh", "echo \"$1 $2\" > \"$(dirname \"$0\")/out.txt\"\n");
    pid_t child = RunScript("touch.sh", "one two");
    ASSERT_GT(child, 0);
    EXPECT_EQ(getpgid(child), child) << "a process group of its own, for stopping it with what it started";
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(GetFileContents(media.file("scripts/out.txt")), "one two\n");
    EXPECT_EQ(RunScript("../settings", ""), -1);
    EXPECT_EQ(RunScript("missing.sh", ""), -1);
}

} // namespace
