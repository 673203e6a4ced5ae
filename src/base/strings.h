#pragma once

#include <optional>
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
// Text after the first `open` that follows the first `label`, up to the next
// `close`; empty when any of the three is missing, so that an unclosed cell
// never yields the rest of a page.
std::string getSimpleHTMLTTag(const std::string& html, const std::string& label,
                              const std::string& open, const std::string& close);

// A compiled ECMAScript expression, compiled once per pattern and shared.
class RegExCache {
public:
    explicit RegExCache(const std::string& pattern);
    const std::regex& regex() const { return *regex_; }

private:
    const std::regex* regex_;
};

// An expression searched for in text from a device, which may be large and
// hostile. std::regex recurses once per character it backtracks over and
// overflows the stack on a long run of digits, so it never sees the whole
// text: a plain search finds each occurrence of `marker`, a literal part of
// every match, and the expression runs only from at most `lookBehind` bytes
// before it to WINDOW_BYTES after it. A match reaching the end of that
// window is cut there.
class BoundedRegex {
public:
    static constexpr size_t WINDOW_BYTES = 256;

    BoundedRegex(std::string marker, const std::string& pattern, size_t lookBehind = 0);
    // Capture group 1 of the first match (empty when the match leaves that
    // group out); nullopt when nothing matches.
    std::optional<std::string> search(const std::string& text) const;

private:
    std::string marker_;
    RegExCache regex_;
    size_t lookBehind_;
};

// An optional sign and the leading decimal digits; 0 when there are none.
// Values beyond an int are held at its limits.
int leadingInt(std::string_view text);

// A byte below 0x20, or DEL.
bool HasControlCharacter(std::string_view text);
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
