/*
 * Loads, saves, merges and reads JSON values on top of JsonCpp. Text from a string or a file goes
 * through one parse helper, which turns a parser exception into an ordinary failure that the
 * loaders log. Saving runs the other way, from a value to text and then to an atomic file write.
 * The typed reads look a key up through one shared helper, fall back to the caller's default or to
 * null when it finds nothing, and raise JsonTypeError when the value does not convert.
 */
#include "base/json.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>

#include "base/files.h"
#include "base/log.h"

namespace {
// The reader throws instead of failing when arrays or objects nest deeper
// than its stack limit; to a caller that is just more invalid JSON.
bool parse(const std::string& text, Json::Value& out, std::string& errors) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    try {
        return reader->parse(text.data(), text.data() + text.size(), &out, &errors);
    } catch (const Json::Exception& e) {
        errors = e.what();
        return false;
    }
}

// The result points into `obj`, so it is good only while that value stays unchanged. A JSON null
// counts as absent, and so does every key of something that is not an object.
const Json::Value* member(const Json::Value& obj, const char* key) {
    if (!obj.isObject()) {
        return nullptr;
    }
    const Json::Value* v = obj.find(key, key + strlen(key));
    return v && !v->isNull() ? v : nullptr;
}

[[noreturn]] void wrongType(const char* key, const char* expected) {
    throw JsonTypeError(std::string("\"") + key + "\" must be " + expected);
}

// strtod must consume the whole text: "12.5" gives 12.5, while "12abc" stops at the a and is
// refused. Empty text needs its own test, because there too strtod ends on the terminator.
bool numericText(const Json::Value& v, double& out) {
    if (!v.isString()) {
        return false;
    }
    std::string s = v.asString();
    char* end = nullptr;
    out = strtod(s.c_str(), &end);
    return !s.empty() && end && *end == '\0';
}
} // namespace

bool LoadJsonFromString(const std::string& text, Json::Value& out) {
    std::string errors;
    if (!parse(text, out, errors)) {
        LogErr(Loggers::General, "Invalid JSON: %s\n", errors.c_str());
        return false;
    }
    return true;
}

bool LoadJsonFromFile(const std::string& path, Json::Value& out) {
    // A missing file is only a debug message, unlike a broken one, yet the caller gets false for
    // both.
    if (!FileExists(path)) {
        LogDebug(Loggers::General, "JSON file %s does not exist\n", path.c_str());
        return false;
    }
    std::string errors;
    if (!parse(GetFileContents(path), out, errors)) {
        LogErr(Loggers::General, "Cannot parse JSON file %s: %s\n", path.c_str(), errors.c_str());
        return false;
    }
    return true;
}

std::string SaveJsonToString(const Json::Value& value, const std::string& indent) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = indent;
    return Json::writeString(builder, value);
}

bool SaveJsonToFile(const Json::Value& value, const std::string& path, const std::string& indent) {
    return WriteFileAtomically(path, SaveJsonToString(value, indent) + "\n");
}

void MergeJsonValues(Json::Value& into, const Json::Value& from) {
    if (!from.isObject()) {
        return;
    }
    for (const auto& key : from.getMemberNames()) {
        // Only two objects merge. {"a":{"x":1}} with {"a":{"y":2}} from the other side keeps both
        // x and y, but an array, a plain value or a null replaces what was there. Indexing `into`
        // creates an absent key as null, which then takes the copy.
        if (into[key].isObject() && from[key].isObject()) {
            MergeJsonValues(into[key], from[key]);
        } else {
            into[key] = from[key];
        }
    }
}

int jsonInt(const Json::Value& obj, const char* key, int def) {
    const Json::Value* v = member(obj, key);
    if (!v) {
        return def;
    }
    double text = 0;
    if (v->isInt()) {
        return v->asInt();
    }
    // A fraction is cut toward zero, so 2.9 gives 2. The range test must precede the cast, since
    // converting an out-of-range double to int is undefined; 3000000000 fails it and ends in the
    // throw.
    if (v->isDouble() && v->asDouble() >= INT32_MIN && v->asDouble() <= INT32_MAX) {
        return (int)v->asDouble();
    }
    if (v->isBool()) {
        return v->asBool() ? 1 : 0;
    }
    if (numericText(*v, text) && text >= INT32_MIN && text <= INT32_MAX) {
        return (int)text;
    }
    wrongType(key, "an integer");
}

double jsonDouble(const Json::Value& obj, const char* key, double def) {
    const Json::Value* v = member(obj, key);
    if (!v) {
        return def;
    }
    double text = 0;
    if (v->isNumeric()) {
        return v->asDouble();
    }
    if (numericText(*v, text)) {
        return text;
    }
    wrongType(key, "a number");
}

bool jsonBool(const Json::Value& obj, const char* key, bool def) {
    const Json::Value* v = member(obj, key);
    if (!v) {
        return def;
    }
    if (v->isBool()) {
        return v->asBool();
    }
    // Whole numbers count as flags, nonzero being true, but of texts only the exact words below
    // pass: "1" in quotes throws.
    if (v->isIntegral()) {
        return v->asInt64() != 0;
    }
    if (v->isString() && (v->asString() == "true" || v->asString() == "false")) {
        return v->asString() == "true";
    }
    wrongType(key, "true or false");
}

std::string jsonString(const Json::Value& obj, const char* key, const std::string& def) {
    const Json::Value* v = member(obj, key);
    if (!v) {
        return def;
    }
    if (v->isString()) {
        return v->asString();
    }
    if (v->isNumeric() || v->isBool()) {
        return v->asString();
    }
    wrongType(key, "a text");
}

const Json::Value& jsonArray(const Json::Value& obj, const char* key) {
    const Json::Value* v = member(obj, key);
    if (!v) {
        return Json::Value::nullSingleton();
    }
    if (!v->isArray()) {
        wrongType(key, "an array");
    }
    return *v;
}
