#pragma once

#include <regex>
#include <string>
#include <string_view>
#include <vector>

// Splits on every delimiter; an empty text gives one empty field.
std::vector<std::string> split(const std::string& text, char delimiter);
bool startsWith(const std::string& text, const std::string& prefix);
bool endsWith(const std::string& text, const std::string& suffix);
bool contains(const std::string& text, const std::string& part);
// Replaces every occurrence of `from` (not empty) with `to`, in place.
void replaceAll(std::string& text, const std::string& from, const std::string& to);
// Replaces `from` with `to` when `text` starts (ends) with it; true when it did.
bool replaceStart(std::string& text, const std::string& from, const std::string& to);
bool replaceEnd(std::string& text, const std::string& from, const std::string& to);
std::string toLowerCopy(const std::string& text);
std::string TrimWhiteSpace(const std::string& text);
// Text between the first <tag ...> and its </tag>; empty when absent.
std::string getSimpleXMLTag(const std::string& xml, const std::string& tag);
// Text between the first <tag ...> and the next '<'; empty when absent.
std::string getSimpleHTMLTTag(const std::string& html, const std::string& tag);

// A compiled ECMAScript expression, compiled once per pattern and shared.
class RegExCache {
public:
    explicit RegExCache(const std::string& pattern);
    const std::regex& regex() const { return *regex_; }

private:
    const std::regex* regex_;
};

// A name that may be used as a file name inside one folder: not empty, no
// '/', no "..", no control character.
bool IsPlainFileName(const std::string& name);

// `text` made safe to write into one log line, so that a client cannot
// forge lines or steer a terminal through what it sends: line ends, tabs
// and other control bytes, bytes that are not UTF-8, C1 controls and the
// Unicode line separators are written as escapes (\n, \r, \t, \x1b,
// \u0085); a backslash is doubled so an escape is never ambiguous. Printable
// UTF-8 passes unchanged.
std::string escapeForLog(std::string_view text);
