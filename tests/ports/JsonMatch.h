/*
 * Compares parsed JSON with an expected fragment for gtest assertions, so that a test names just
 * the members it cares about. The actual value goes to text and back first, then a recursive walk
 * treats objects as subsets, arrays as lists of equal length and everything else by plain
 * equality. The walk carries a path such as "[0]/name" along and stops at the first mismatch, so a
 * failure points at its spot.
 */
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"

namespace JsonMatchDetail {

inline ::testing::AssertionResult Matches(const Json::Value& actual, const Json::Value& expected,
                                          const std::string& where) {
    if (expected.isObject()) {
        if (!actual.isObject()) {
            return ::testing::AssertionFailure() << where << ": expected an object, got " << SaveJsonToString(actual);
        }
        for (const std::string& key : expected.getMemberNames()) {
            if (!actual.isMember(key)) {
                return ::testing::AssertionFailure() << where << ": no \"" << key << "\" in "
                                                     << SaveJsonToString(actual);
            }
            if (auto member = Matches(actual[key], expected[key], where + "/" + key); !member) {
                return member;
            }
        }
        return ::testing::AssertionSuccess();
    }
    if (expected.isArray()) {
        // Lengths must agree exactly, so {} inside an expected array still counts as one element:
        // an object whose members do not matter.
        if (!actual.isArray() || actual.size() != expected.size()) {
            return ::testing::AssertionFailure() << where << ": expected " << expected.size() << " elements, got "
                                                 << SaveJsonToString(actual);
        }
        for (Json::ArrayIndex i = 0; i < expected.size(); i++) {
            if (auto element = Matches(actual[i], expected[i], where + "[" + std::to_string(i) + "]"); !element) {
                return element;
            }
        }
        return ::testing::AssertionSuccess();
    }
    if (actual == expected) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << where << ": expected " << SaveJsonToString(expected) << ", got "
                                         << SaveJsonToString(actual);
}

} // namespace JsonMatchDetail

// `actual`, as it reads once sent as text, has every member of each object
// of `expected` and as many elements in each array.
inline ::testing::AssertionResult JsonMatches(const Json::Value& actual, const Json::Value& expected) {
    // jsoncpp's equality compares types too, so an unsigned 3 set in code would differ from a
    // parsed 3. Parsing the actual value as well gives both sides the parser's types.
    Json::Value sent;
    LoadJsonFromString(SaveJsonToString(actual), sent);
    return JsonMatchDetail::Matches(sent, expected, "");
}
