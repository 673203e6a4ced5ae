#pragma once

#include <json/json.h>

#include <stdexcept>
#include <string>

// Parse failures are logged with the file name and the parser's text.
bool LoadJsonFromFile(const std::string& path, Json::Value& out);
bool LoadJsonFromString(const std::string& text, Json::Value& out);
// `indent` empty writes compact JSON.
bool SaveJsonToFile(const Json::Value& value, const std::string& path, const std::string& indent = "\t");
std::string SaveJsonToString(const Json::Value& value, const std::string& indent = "");
// Copies every member of `from` into `into`; objects merge member by member.
void MergeJsonValues(Json::Value& into, const Json::Value& from);

// A member of the wrong type in configuration or a request.
class JsonTypeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Typed reads of one member of an object: an absent (or null) member gives
// `def`; a member of another type throws JsonTypeError naming the key, so
// that the caller refuses the entry it belongs to. Numbers given as numeric
// text are accepted where a number is expected.
int jsonInt(const Json::Value& obj, const char* key, int def);
double jsonDouble(const Json::Value& obj, const char* key, double def);
bool jsonBool(const Json::Value& obj, const char* key, bool def);
std::string jsonString(const Json::Value& obj, const char* key, const std::string& def);
// A member that must be an array; null (an empty loop) when absent.
const Json::Value& jsonArray(const Json::Value& obj, const char* key);
