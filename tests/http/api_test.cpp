/*
 * Drives an APIServer inside the test process over real HTTP and checks replies, side effects and
 * log lines. The fixture adds a command preset and an Echo command to the server of ApiTest. A
 * table of requests, run in order against one server, covers the endpoints, while separate tests
 * handle what a table cannot show: a channel test that keeps running, effects, log escaping,
 * nesting depth and shut-down. Commands, volume, log levels, the mqtt pointer and the shut-down
 * handler are process-wide, so tests that change them must mind what they leave behind.
 */
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "ApiTestSupport.h"
#include "base/files.h"
#include "base/log.h"
#include "base/shutdown.h"
#include "base/strings.h"
#include "base/version.h"
#include "commands/Commands.h"
#include "effects.h"
#include "mediaoutput/mediaoutput.h"
#include "mqtt.h"
#include "support/CapturedLog.h"
#include "support/CounterSequence.h"

namespace {

// Answers with its arguments joined by commas; "fail" as the first
// argument makes it report an error.
class EchoCommand : public Command {
public:
    // The /commands case compares this name, description and argument word for word, so a change
    // here has to be made in the table as well.
    EchoCommand() : Command("Echo", "Repeats its arguments") { args.emplace_back("text", "string", "What to say"); }
    // The comma is added once text is non-empty, so "one" and "two three" give "one,two three",
    // while an empty first argument leaves no trace.
    std::unique_ptr<Result> run(const std::vector<std::string>& given) override {
        std::string text;
        for (const std::string& arg : given) {
            text += (text.empty() ? "" : ",") + arg;
        }
        if (!given.empty() && given[0] == "fail") {
            // The server turns this into status 400 with the message as plain text, see the
            // /command/Echo/fail case.
            return std::make_unique<ErrorResult>("echo failed");
        }
        // The unusual content type shows that the server passes on a command's own type and does
        // not put a default in its place.
        return std::make_unique<Result>(text, "text/x-echo");
    }
};

class DaemonResource : public ApiTest {
protected:
    void SetUp() override {
        ApiTest::SetUp();
        media.write("config/commandPresets.json",
                    R"({"commands": [{"name": "SHOW_START", "command": "Echo", "args": ["go"]}]})");
        // Reads the file written just above, so the order matters; the /commandPresets case then
        // expects exactly this one name.
        CommandManager::INSTANCE.LoadPresets();
        CommandManager::INSTANCE.addCommand(std::make_unique<EchoCommand>());
    }
    // Undoes the process-wide changes in reverse: commands and presets first, then the log levels
    // that requests may have altered, and last the base fixture.
    void TearDown() override {
        CommandManager::INSTANCE.Cleanup();
        SetLogLevelComplex("info");
        ApiTest::TearDown();
    }
};

// One request and the reply it must get. All members are plain pointers and numbers, so the table
// needs no set-up and can live outside the fixture.
struct Case {
    const char* method;
    const char* path;
    const char* body;
    long code;
    const char* contentType;
    // JSON whose members the reply must hold (an array must match whole),
    // or the exact text of a plain reply.
    const char* expected;
};

const char* const JSON = "application/json";
const char* const TEXT = "text/plain";

// In order: some cases change what later ones read (volume, log levels).
const Case DAEMON_CASES[] = {
    // GET
    {"GET", "/vyrd/version", "", 200, JSON, R"({"Status": "OK", "respCode": 200, "Message": "", "vyrdAPI": "v1"})"},
    {"GET", "/vyrd/effects", "", 200, JSON, R"({"Status": "OK", "Message": "", "runningEffects": []})"},
    {"GET", "/vyrd/warnings", "", 200, JSON, "[]"},
    {"GET", "/vyrd/warnings_full", "", 200, JSON, "[]"},
    {"GET", "/vyrd/e131stats", "", 200, JSON, R"({"Status": "OK", "respCode": 200, "universes": []})"},
    {"GET", "/vyrd/multiSyncSystems?localOnly=true", "", 200, JSON, R"({"Status": "OK", "respCode": 200})"},
    {"GET", "/vyrd/multiSyncStats?reset=1", "", 200, JSON, R"({"Status": "OK", "systems": []})"},
    {"GET", "/vyrd/playlists", "", 200, JSON, R"({"Status": "OK", "playlists": []})"},
    {"GET", "/vyrd/playlist/filetime", "", 200, JSON, R"({"Status": "OK", "fileTime": 0})"},
    {"GET", "/vyrd/playlist/config", "", 200, JSON, R"({"Status": "OK", "respCode": 200, "Message": ""})"},
    {"GET", "/vyrd/schedule", "", 200, JSON, R"({"Status": "OK", "schedule": []})"},
    {"GET", "/vyrd/volume?set=55&simple=true", "", 200, TEXT, "55"},
    {"GET", "/vyrd/volume?simple=TRUE", "", 200, JSON, R"({"Status": "OK", "volume": 55})"},
    {"GET", "/vyrd/volume?set=abc", "", 200, JSON, R"({"volume": 0})"},
    {"GET", "/vyrd/volume?set=-5&simple=true", "", 200, TEXT, "0"},
    {"GET", "/vyrd/volume?set=30x&set=90&simple=true", "", 200, TEXT, "30"},
    {"GET", "/vyrd/sequence", "", 400, JSON,
     R"({"Status": "ERROR", "respCode": 400, "Message": "GET endpoint helper did not set result JSON"})"},
    {"GET", "/vyrd/mqtt/cache", "", 400, JSON, R"({"Status": "ERROR", "respCode": 400, "Message": "Mqtt not Initialized"})"},
    {"GET", "/vyrd/nothing/here", "", 404, JSON,
     R"({"Status": "ERROR", "respCode": 404, "Message": "endpoint vyrd/nothing/here does not exist"})"},

    // POST
    {"POST", "/vyrd/outputs", R"({"command": "disable"})", 200, JSON,
     R"({"Status": "OK", "respCode": 200, "Message": "channel output disabled"})"},
    {"POST", "/vyrd/outputs", R"({"command": "enable"})", 200, JSON, R"({"Message": "channel output enabled"})"},
    {"POST", "/vyrd/outputs", R"({"command": "off"})", 400, JSON,
     R"({"Status": "ERROR", "respCode": 400, "Message": "POST endpoint helper did not set result JSON"})"},
    {"POST", "/vyrd/outputs", R"({"command": "Enable"})", 400, JSON,
     R"({"Message": "POST endpoint helper did not set result JSON"})"},
    {"POST", "/vyrd/outputs", "", 400, JSON, R"({"Status": "ERROR", "Message": "'command' field not specified"})"},
    {"POST", "/vyrd/outputs", R"({"other": 1})", 400, JSON, R"({"Message": "'command' field not specified"})"},
    {"POST", "/vyrd/outputs/remap", R"({"command": "reload"})", 200, JSON, R"({"Message": "channel remaps reloaded"})"},
    {"POST", "/vyrd/outputs/remap", R"({"command": "other"})", 400, JSON,
     R"({"Message": "POST endpoint helper did not set result JSON"})"},
    {"POST", "/vyrd/schedule", R"({"command": "reload"})", 200, JSON, R"({"Message": "Schedule reload triggered"})"},
    {"POST", "/vyrd/schedule", "", 400, JSON, R"({"Message": "'command' field not specified"})"},
    {"POST", "/vyrd/effects/Snow", R"({"command": "start"})", 200, JSON,
     R"({"Status": "OK", "Message": "PostEffect result would go here"})"},
    {"POST", "/vyrd/effects/Snow", "{}", 400, JSON, R"({"Message": "'command' field not specified"})"},
    {"POST", "/vyrd/tavrin/hardware", "", 200, JSON, R"({"Message": "PostTavrinHardware result would go here"})"},
    {"POST", "/vyrd/gpio/ext", R"({"config": {}})", 400, JSON,
     R"({"Message": "POST endpoint helper did not set result JSON"})"},
    {"POST", "/vyrd/gpio/ext", "{}", 400, JSON, R"({"Message": "'config' field not specified"})"},
    {"POST", "/vyrd/volume/150", "", 200, JSON,
     R"({"Status": "OK", "respCode": 200, "Message": "Volume set", "volume": 100})"},
    {"POST", "/vyrd/volume/abc", "", 200, JSON, R"({"Message": "Volume set", "volume": 0})"},
    {"POST", "/vyrd/volume/42", "", 200, JSON, R"({"volume": 42})"},
    {"POST", "/vyrd/log/level/warn", "", 200, JSON, R"({"Status": "OK", "Message": "Log Level Updated"})"},
    {"POST", "/vyrd/log/level/loud", "", 400, JSON, R"({"Status": "ERROR", "respCode": 400})"},
    {"POST", "/vyrd/log/level/info;debug:http", "", 200, JSON, R"({"Message": "Log Level Updated"})"},
    {"POST", "/vyrd/playlists/stop", "", 400, JSON, R"({"Message": "POST endpoint helper did not set result JSON"})"},
    {"POST", "/vyrd/playlists/Show/start", "", 400, JSON,
     R"({"Message": "POST endpoint helper did not set result JSON"})"},
    {"POST", "/vyrd/playlists/Show/section/Finale", "", 400, JSON, R"({"respCode": 400})"},
    {"POST", "/vyrd/sequences/intro/start", "", 400, JSON, R"({"respCode": 400})"},
    {"POST", "/vyrd/settings/reload", "", 400, JSON, R"({"respCode": 400})"},
    {"POST", "/vyrd/settings/reload/HostName", "", 400, JSON, R"({"respCode": 400})"},
    {"POST", "/vyrd/restart", "", 400, JSON, R"({"Message": "POST endpoint helper did not set result JSON"})"},
    {"POST", "/vyrd/unknown", "", 404, JSON, R"({"Status": "ERROR", "Message": "endpoint vyrd/unknown does not exist"})"},
    {"POST", "/vyrd/unknown", "{not json", 400, TEXT, "Error parsing POST content"},
    {"POST", "/vyrd/outputs", "{\"command\": ", 400, TEXT, "Error parsing POST content"},
    // Valid JSON of the wrong shape is refused, whatever the endpoint wants.
    {"POST", "/vyrd/outputs", "[1, 2]", 400, JSON, R"({"Status": "ERROR", "Message": "The POST body must be a JSON object"})"},
    {"POST", "/vyrd/schedule", "\"reload\"", 400, JSON, R"({"Message": "The POST body must be a JSON object"})"},
    {"POST", "/vyrd/gpio/ext", "7", 400, JSON, R"({"Message": "The POST body must be a JSON object"})"},
    {"POST", "/vyrd/outputs", R"({"command": {"enable": true}})", 400, JSON, R"({"Message": "\"command\" must be a text"})"},
    {"POST", "/vyrd/effects/Snow", R"({"command": ["a"]})", 400, JSON, R"({"Message": "\"command\" must be a text"})"},

    // PUT and DELETE answer JSON as plain text
    {"PUT", "/vyrd/playlists/Show/settings", "{}", 400, TEXT,
     R"({"Status": "ERROR", "respCode": 400, "Message": "PUT endpoint helper did not set result JSON"})"},
    {"PUT", "/vyrd/other", "", 404, TEXT, R"({"Status": "ERROR", "Message": "endpoint vyrd/other does not exist"})"},
    {"DELETE", "/vyrd/e131stats", "", 200, TEXT, R"({"Status": "OK", "respCode": 200, "Message": "Stats Cleared"})"},
    {"DELETE", "/vyrd/other", "", 404, TEXT, R"({"Message": "endpoint vyrd/other does not exist"})"},
    {"PATCH", "/vyrd/status", "", 405, TEXT, "Method Not Allowed"},

    // Log levels as the requests above left them
    {"GET", "/vyrd/log", "", 200, JSON, R"({"Status": "OK", "log": {"HTTP": "debug", "General": "info"}})"},

    // The other components' resources
    {"GET", "/vyrd/ports", "", 200, JSON, "[]"},
    {"GET", "/vyrd/ports/1", "", 404, TEXT, "Not Found"},
    {"GET", "/vyrd/testing", "", 200, JSON, R"({"enabled": false})"},
    {"POST", "/vyrd/testing", "{}", 400, JSON,
     R"({"Status": "ERROR", "respCode": 400,
         "Message": "\"mode\" must be one of Chase, RGB Chase, RGB Cycle, Solid Color, Output Specific; not \"\""})"},
    {"POST", "/vyrd/testing", "[1]", 400, JSON, R"({"Status": "ERROR"})"},
    {"POST", "/vyrd/testing", R"({"enabled": "no"})", 400, JSON, R"({"Status": "ERROR"})"},
    {"POST", "/vyrd/testing", R"({"enabled": false})", 200, JSON, R"({"enabled": false, "supportedOutputTypes": []})"},
    {"GET", "/vyrd/testing/other", "", 404, TEXT, "Not Found"},
    {"POST", "/vyrd/testing/other", "{}", 404, TEXT, "Not Found"},
    {"GET", "/models", "", 200, JSON, "[]"},
    {"GET", "/overlays", "", 200, JSON, "[]"},
    {"GET", "/gpio", "", 200, JSON, "[]"},
    {"GET", "/player", "", 200, JSON, R"({"status": 0, "playlist": "", "current_playlist": {"status": 0}})"},
    {"GET", "/commands", "", 200, JSON,
     R"([{"name": "Echo", "description": "Repeats its arguments",
          "args": [{"name": "text", "type": "string", "description": "What to say", "optional": false}]}])"},
    {"GET", "/commandPresets", "", 200, JSON, R"(["SHOW_START"])"},
    {"GET", "/command/Echo/one/two%20three", "", 200, "text/x-echo", "one,two three"},
    {"GET", "/command/Echo/fail", "", 400, TEXT, "echo failed"},
    {"GET", "/command/Nope", "", 400, TEXT, "Unknown command \"Nope\""},
    {"POST", "/command", R"({"command": "Echo", "args": ["x", 2, true]})", 200, "text/x-echo", "x,2,true"},
    {"POST", "/command", R"({"command": "Echo", "args": "x"})", 400, TEXT, "\"args\" of command Echo must be an array"},
    {"POST", "/command", R"([1])", 400, TEXT, "A command must be a JSON object"},
    {"POST", "/command", "nonsense", 400, TEXT, "The body is not valid JSON"},
};

// Sends the whole table to one server, so a case can rely on an earlier one: set=55 is read back
// by the next request. Numbers in volume requests are read as far as they go and then limited, so
// "30x" gives 30, "abc" gives 0, -5 gives 0 and 150 gives 100.
TEST_F(DaemonResource, EveryEndpointAnswersAsSpecified) {
    for (const Case& test : DAEMON_CASES) {
        // Method, path and body together name the case in failure messages, since all cases run
        // within a single test.
        std::string what = std::string(test.method) + " " + test.path + " " + test.body;
        HttpReply reply = request(test.method, test.path, test.body);
        EXPECT_EQ(reply.code, test.code) << what << " -> " << reply.body;
        EXPECT_EQ(reply.contentType, test.contentType) << what;
        std::string expected = test.expected;
        // The first character picks the comparison: a brace or bracket means JSON, anything else
        // exact text. The expected text must therefore never be empty, and a plain reply that
        // starts with a bracket could not be listed.
        if (expected[0] == '{' || expected[0] == '[') {
            Json::Value body;
            // A reply that is no JSON ends the test here, and the later cases are not run.
            ASSERT_TRUE(LoadJsonFromString(reply.body, body)) << what << " -> " << reply.body;
            // Members that the reply has beyond the expected ones are accepted, but an array must
            // match whole, so "[]" demands an empty list.
            EXPECT_TRUE(JsonContains(body, ParseJson(expected), what));
        } else {
            EXPECT_EQ(reply.body, expected) << what;
        }
    }
    // The last volume the table sets is the POST of 42; reading it here shows that the request
    // changed the real volume and not just its reply.
    EXPECT_EQ(getVolume(), 42);
}

// Version numbers change with the build, so they are compared with the functions that supply them
// and not written into the table.
TEST_F(DaemonResource, VersionAndStatusReportTheBuild) {
    Json::Value version = ParseJson(request("GET", "/vyrd/version").body);
    EXPECT_EQ(version["version"], getVyrVersion());
    EXPECT_EQ(version["branch"], getVyrBranch());
    EXPECT_EQ(version["majorVersion"], getVyrMajorVersion());
    EXPECT_EQ(version["minorVersion"], getVyrMinorVersion());

    HttpReply reply = request("GET", "/vyrd/status");
    EXPECT_EQ(reply.code, 200);
    EXPECT_EQ(reply.contentType, "application/json");
    Json::Value document = ParseJson(reply.body);
    EXPECT_EQ(document["vyrd"], "running");
    EXPECT_EQ(document["version"], getVyrVersion());
    // The status document is sent as it is, without the Status and respCode members that the
    // version reply carries.
    EXPECT_FALSE(document.isMember("Status"));
    EXPECT_FALSE(document.isMember("respCode"));
}

// Goes through one life of a channel test: started, left alone by a bad request, stopped. The
// status name has to follow, from "testing" back to "idle".
TEST_F(DaemonResource, ChannelTestRunsFromItsPostUntilStopped) {
    HttpReply started =
        request("POST", "/vyrd/testing", R"({"mode": "RGB Cycle", "cycleMS": 500, "channelSet": "1-30"})");
    EXPECT_EQ(started.code, 200);
    EXPECT_EQ(started.contentType, "application/json");
    // Compared whole and not with JsonContains, so the colorPattern that the request left out must
    // be filled in, and no further member may appear.
    EXPECT_EQ(ParseJson(started.body), ParseJson(R"({"enabled": true, "mode": "RGB Cycle", "cycleMS": 500,
        "channelSet": "1-30", "colorPattern": "FF000000FF000000FF", "supportedOutputTypes": []})"));
    // The raw texts are compared, so GET has to give back the very document that the POST was
    // answered with.
    EXPECT_EQ(request("GET", "/vyrd/testing").body, started.body);
    EXPECT_EQ(status()["status_name"], "testing");

    // A refused pattern leaves the running test as it was.
    HttpReply refused = request("POST", "/vyrd/testing", R"({"mode": "Chase", "chaseSize": "many"})");
    EXPECT_EQ(refused.code, 400);
    EXPECT_TRUE(JsonContains(ParseJson(refused.body), ParseJson(R"({"Status": "ERROR", "respCode": 400})")));
    EXPECT_EQ(request("GET", "/vyrd/testing").body, started.body);

    // Stopping needs no mode: a body with enabled set to false is enough, whereas the table's "{}"
    // is refused for its missing mode.
    HttpReply stopped = request("POST", "/vyrd/testing", R"({"enabled": false})");
    EXPECT_EQ(stopped.code, 200);
    EXPECT_EQ(ParseJson(stopped.body), ParseJson(R"({"enabled": false, "supportedOutputTypes": []})"));
    EXPECT_EQ(status()["status_name"], "idle");
}

// Starts a small effect for real and expects it in the list. The 6 channels of the file and the
// start channel 5 must come back as channelCount and startChannel.
TEST_F(DaemonResource, RunningEffectsAreListed) {
    std::filesystem::create_directories(media.file("effects"));
    // The effect is started by its bare name "glow", so the file has to carry that name inside the
    // effects folder.
    ASSERT_TRUE(WriteCounterSequence(media.file("effects/glow.vseq"), 6, 4, 25));
    InitEffects();
    // Queued, as a sequence's effect entries start them: no output thread
    // is started for it here.
    QueueStartEffect("glow", 5, 1);
    // A queued effect does not run at once, so this waits up to 500 times 10 ms, about 5 s. If it
    // never starts, the size check below fails and prints the reply.
    for (int i = 0; i < 500 && !IsEffectRunning(); i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    HttpReply reply = request("GET", "/vyrd/effects");
    // Closed as soon as the reply is in hand and before the checks, because a failing ASSERT
    // leaves the test and would skip the clean-up.
    CloseEffects();

    EXPECT_EQ(reply.code, 200);
    Json::Value body = ParseJson(reply.body);
    EXPECT_TRUE(JsonContains(body, ParseJson(R"({"Status": "OK", "Message": ""})")));
    ASSERT_EQ(body["runningEffects"].size(), 1u) << reply.body;
    EXPECT_TRUE(JsonContains(body["runningEffects"][0],
                             ParseJson(R"({"name": "glow", "startChannel": 5, "channelCount": 6, "repeat": true})")));
    // The id is given out at run time, so just its type is checked.
    EXPECT_TRUE(body["runningEffects"][0]["id"].isInt());
}

// In the table the same request fails with "Mqtt not Initialized". With a client set it gets past
// that check and ends in the general message for an empty result.
TEST_F(DaemonResource, MqttCacheNeedsAClient) {
    MosquittoClient client("localhost", 1883, "");
    mqtt = &client;
    HttpReply reply = request("GET", "/vyrd/mqtt/cache");
    // client lives on this function's stack, so the global pointer must be cleared before the
    // function returns.
    mqtt = nullptr;
    // A client with nothing cached leaves the result empty.
    EXPECT_EQ(reply.code, 400);
    EXPECT_TRUE(JsonContains(ParseJson(reply.body), ParseJson(R"({"Message": "GET endpoint helper did not set result JSON"})")));
}

// Looks at what requests write to the log, not at their replies. Many of these POSTs are answered
// with 400 in the table and still have to leave their line.
TEST_F(DaemonResource, OnlyLoggedRequestsWriteTheirLines) {
    const std::string logFile = media.file("logs/api.log");
    SetLogFile(logFile, false);
    // The HTTP logger is raised to debug while the others stay at info; TearDown sets the level
    // back.
    SetLogLevelComplex("info;debug:http");
    // The paths differ in how they are read: "item/3x" becomes item 3, "step/5" moves 5 frames,
    // and "back" without a number moves 1.
    const char* const posts[] = {
        "/vyrd/playlists/stop",          "/vyrd/playlists/Show/start",  "/vyrd/playlists/Show/nextItem",
        "/vyrd/playlists/Show/section/Finale", "/vyrd/playlists/Show/item/3x", "/vyrd/playlists/Show/stop",
        "/vyrd/sequences/intro/pause/1", "/vyrd/sequences/intro/step/5", "/vyrd/sequences/intro/back",
        "/vyrd/settings/reload/HostName", "/vyrd/restart",
    };
    for (const char* path : posts) {
        request("POST", path, "");
    }
    request("PUT", "/vyrd/playlists/Show/settings", "{}");
    // Leaves two lines: the request as it was sent, and the path without its "/vyrd/" prefix
    // followed by the query.
    request("GET", "/vyrd/volume?set=10&x=y");
    // Logging is turned away from the file before it is read. This also keeps later tests from
    // writing into a folder that goes away with media.
    SetLogFile("", true);

    std::string log = GetFileContents(logFile);
    // Each line is searched for anywhere in the log, so neither the order nor extra lines matter.
    for (const char* line : {
             "API - Stopping all running playlists w/ content ''",
             "API - Starting playlist 'Show' w/ content ''",
             "API - Skipping to next entry in playlist 'Show'",
             "API - Jumping to section 'Finale' in playlist 'Show'",
             "API - Jumping to item 3 in playlist 'Show'",
             "API - Stopping playlist 'Show' w/ content ''",
             "API - Pausing sequence 'intro/pause/1'",
             "API - Stepping sequence 'intro' by 5 frame(s)",
             "API - Stepping sequence 'intro' BACK by 1 frame",
             "API - Reloading setting: HostName",
             "API - Restarting vyrd daemon",
             "API - Updating runtime settings for playlist 'Show'",
             "API Req: /vyrd/volume?set=10&x=y",
             "URL: volume ?set=10&x=y",
         }) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
}

// Sends deeply nested arrays and objects and expects an ordinary error reply, with the server
// still there to answer the next request.
TEST_F(DaemonResource, BodiesNestedBeyondTheParserLimitAreParseErrors) {
    // 5000 times the start of an object whose one member is again an object, the counterpart to
    // 5000 opening brackets.
    std::string deepObject;
    for (int i = 0; i < 5000; i++) {
        deepObject += R"({"a":)";
    }
    // A known and an unknown endpoint must give the same answer: the body is parsed before the
    // path is looked up, so the unknown one gets 400 here and not 404.
    for (const char* path : {"/vyrd/outputs", "/vyrd/unknown"}) {
        for (const std::string& body : {std::string(5000, '['), deepObject}) {
            HttpReply reply = request("POST", path, body);
            EXPECT_EQ(reply.code, 400) << path;
            EXPECT_EQ(reply.contentType, "text/plain") << path;
            EXPECT_EQ(reply.body, "Error parsing POST content") << path;
        }
    }
    // /command has its own wording for a body that does not parse.
    EXPECT_EQ(request("POST", "/command", std::string(5000, '[')).body, "The body is not valid JSON");
    // Nesting within the limit parses and is judged by its shape.
    HttpReply within = request("POST", "/vyrd/outputs", std::string(500, '[') + std::string(500, ']'));
    // 500 closed levels do parse. The status is 400 here too, so it is the message that tells the
    // refused array from a parse error.
    EXPECT_EQ(within.code, 400);
    EXPECT_TRUE(
        JsonContains(ParseJson(within.body), ParseJson(R"({"Message": "The POST body must be a JSON object"})")));
}

// Sends line breaks, an escape character and a byte that is not UTF-8 in path, query and body. In
// the log each must appear as visible text, so %0A becomes a backslash and an n, and %FF becomes
// \xff.
TEST_F(DaemonResource, ClientTextCannotForgeLogLines) {
    std::string text;
    {
        // The capture covers just the two requests, and its text is taken out before the block
        // ends and the object with it.
        CapturedLog log("info;debug:http");
        request("GET", "/vyrd/nothing%0AFORGED%1B%5B31m%FF?x=%0D%0AFORGED");
        // The body holds a real line break and quotes. The break must be escaped, while the quotes
        // stay as they are.
        request("POST", "/vyrd/playlists/Show%0AFORGED/start", "[\n\"FORGED\"]");
        text = log.text();
    }
    // A doubled backslash stands for one in the log, while the single \n at the end is the real
    // line end, so nothing may follow the escaped text.
    for (const char* line : {
             "API Req: /vyrd/nothing\\nFORGED\\x1b[31m\\xff?x=\\r\\nFORGED\n",
             "URL: nothing\\nFORGED\\x1b[31m\\xff ?x=\\r\\nFORGED\n",
             "API - Error unknown GET request: nothing\\nFORGED\\x1b[31m\\xff\n",
             "API - Starting playlist 'Show\\nFORGED' w/ content '[\\n\"FORGED\"]'\n",
         }) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
    // The opposite check over the whole log: an unescaped break would make some line begin with
    // FORGED, and a raw escape character would be found in its line.
    for (const std::string& line : split(text, '\n')) {
        EXPECT_FALSE(startsWith(line, "FORGED")) << text;
        EXPECT_EQ(line.find('\x1b'), std::string::npos) << text;
    }
}

TEST_F(DaemonResource, ShutdownReplyGoesOutBeforeTheServerStops) {
    // As the daemon does: the request only asks the main loop to end, and
    // the loop then destroys the server at once.
    auto api = std::make_unique<APIServer>(0);
    // This local server hides the fixture's member of the same name. It has to be one that the
    // test can destroy, while the fixture's own server goes on running.
    ASSERT_TRUE(api->Init());
    std::promise<bool> requested;
    // Runs while the request is being handled. The promise wakes the other thread, and the 50 ms
    // pause gives it time to begin destroying the server before the reply is finished.
    RegisterShutdownHandler([&](bool restart) {
        // A promise takes a value once, so a second shut-down request to this handler would throw.
        requested.set_value(restart);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    });
    // Plays the daemon's main loop: it sleeps until the request arrives and then destroys the
    // server, which has to let the reply out first.
    std::thread mainLoop([&] {
        requested.get_future().wait();
        api.reset();
    });
    // The port is read before the request is sent, so before the other thread can have reset api.
    HttpReply reply = HttpRequest("POST", LocalUrl(api->port(), "/vyrd/shutdown"));
    // Joined before the checks, as destroying a thread that is still joinable ends the whole
    // process.
    mainLoop.join();
    // The handler refers to the local promise, so it must be gone before this function returns.
    RegisterShutdownHandler(nullptr);

    EXPECT_EQ(reply.code, 200);
    EXPECT_TRUE(JsonContains(ParseJson(reply.body), ParseJson(R"({"Status": "OK", "Message": "Shutting down vyrd"})")));
}

// Without a handler nobody would carry out the request, so the server answers 503 and does not
// claim success.
TEST_F(DaemonResource, ShutdownWithoutAMainLoopIsReportedAsAnError) {
    RegisterShutdownHandler(nullptr);
    HttpReply reply = request("POST", "/vyrd/shutdown");
    EXPECT_EQ(reply.code, 503);
    EXPECT_TRUE(JsonContains(ParseJson(reply.body), ParseJson(R"({"Status": "ERROR", "respCode": 503})")));
}

// Port 0 lets the system pick a free port, and port() then tells which. The second server asks for
// that very number, so it must fail, report port 0 and leave the first one answering.
TEST(ApiServer, ATakenPortFailsInit) {
    TempMediaDir media;
    APIServer first(0);
    ASSERT_TRUE(first.Init());
    APIServer second(first.port());
    EXPECT_FALSE(second.Init());
    EXPECT_EQ(second.port(), 0);
    EXPECT_EQ(HttpRequest("GET", LocalUrl(first.port(), "/vyrd/version")).code, 200);
}

} // namespace
