#pragma once

#include <gtest/gtest.h>
#include <json/json.h>

#include <string>

#include "base/json.h"

// The JSON value `text` holds; a text that does not parse fails the test.
inline Json::Value ParseJson(const std::string& text) {
    Json::Value value;
    EXPECT_TRUE(LoadJsonFromString(text, value)) << text;
    return value;
}
