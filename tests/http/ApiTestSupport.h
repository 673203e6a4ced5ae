#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/json.h"
#include "base/settings.h"
#include "httpAPI.h"
#include "HttpClient.h"
#include "playlist/Scheduler.h"
#include "support/ParseJson.h"
#include "support/TempMediaDir.h"

// Every member of `expected` is in `actual` with the same value; objects
// are compared member by member, everything else whole.
inline ::testing::AssertionResult JsonContains(const Json::Value& actual, const Json::Value& expected,
                                               const std::string& where = "") {
    if (!expected.isObject()) {
        if (actual == expected) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << where << ": expected " << SaveJsonToString(expected) << ", got "
                                             << SaveJsonToString(actual);
    }
    if (!actual.isObject()) {
        return ::testing::AssertionFailure() << where << ": expected an object, got " << SaveJsonToString(actual);
    }
    for (const std::string& key : expected.getMemberNames()) {
        if (!actual.isMember(key)) {
            return ::testing::AssertionFailure() << where << ": no member \"" << key << "\" in "
                                                 << SaveJsonToString(actual);
        }
        auto member = JsonContains(actual[key], expected[key], where + "/" + key);
        if (!member) {
            return member;
        }
    }
    return ::testing::AssertionSuccess();
}

// An API server on a free port over a fresh media directory, in player
// mode, with a scheduler as the daemon has one.
class ApiTest : public ::testing::Test {
protected:
    void SetUp() override {
        ClearSetting("vyrMode");
        ownedScheduler = std::make_unique<Scheduler>();
        scheduler = ownedScheduler.get();
        ASSERT_TRUE(api.Init());
        port = api.port();
    }
    void TearDown() override {
        scheduler = nullptr;
        ClearSetting("vyrMode");
    }

    HttpReply request(const std::string& method, const std::string& path, const std::string& body = "") {
        return HttpRequest(method, LocalUrl(port, path), body);
    }
    Json::Value status() { return ParseJson(request("GET", "/vyrd/status").body); }

    TempMediaDir media;
    std::unique_ptr<Scheduler> ownedScheduler;
    APIServer api{0};
    int port = 0;
};
