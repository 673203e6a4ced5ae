/*
 * Text helpers for splitting, replacing, trimming, tag extraction, regex search, number parsing
 * and log output. The functions keep no state between calls, apart from a mutex-guarded cache of
 * compiled expressions that RegExCache fills and BoundedRegex searches with. Failed lookups are
 * reported by an empty string, false or nullopt rather than an exception. Log escaping builds on a
 * strict UTF-8 decoder, so that readable characters pass and other bytes become visible escapes.
 */
#include "base/strings.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

std::vector<std::string> split(const std::string& text, char delimiter) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        size_t end = text.find(delimiter, start);
        // Empty fields are kept: "a,,b" gives three parts, and empty text gives one empty part.
        // For the last part end is npos, and the huge length that results is cut by substr to the
        // rest of the text.
        parts.push_back(text.substr(start, end - start));
        if (end == std::string::npos) {
            return parts;
        }
        start = end + 1;
    }
}

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool endsWith(const std::string& text, const std::string& suffix) {
    // The size check must come first: for a shorter text the unsigned subtraction would wrap and
    // compare would throw.
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    // An empty search text is found at each position, so the loop would never end.
    if (from.empty()) {
        return;
    }
    size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        // Skips the inserted text, so replacing "a" with "aa" ends instead of matching its own
        // output.
        pos += to.size();
    }
}

bool replaceStart(std::string& text, const std::string& from, const std::string& to) {
    if (!startsWith(text, from)) {
        return false;
    }
    text.replace(0, from.size(), to);
    return true;
}

bool replaceEnd(std::string& text, const std::string& from, const std::string& to) {
    if (!endsWith(text, from)) {
        return false;
    }
    text.replace(text.size() - from.size(), from.size(), to);
    return true;
}

std::string toLowerCopy(const std::string& text) {
    std::string out = text;
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    return out;
}

std::string TrimWhiteSpace(const std::string& text) {
    auto isSpace = [](unsigned char c) { return std::isspace(c) != 0; };
    auto first = std::find_if_not(text.begin(), text.end(), isSpace);
    auto last = std::find_if_not(text.rbegin(), text.rend(), isSpace).base();
    // For text that is all white space, first is the end and last the beginning, so the test fails
    // and the result is empty.
    return first < last ? std::string(first, last) : std::string();
}

namespace {
// Finds "<tag" followed by '>' or white space; returns the position after '>'.
size_t findOpeningTag(const std::string& text, const std::string& tag) {
    std::string open = "<" + tag;
    for (size_t pos = text.find(open); pos != std::string::npos; pos = text.find(open, pos + 1)) {
        size_t after = pos + open.size();
        // The next character must end the name, so a search for "b" passes over "<body>" and
        // accepts "<b>" or "<b class=...>".
        if (after < text.size() && (text[after] == '>' || std::isspace((unsigned char)text[after]))) {
            size_t close = text.find('>', after);
            return close == std::string::npos ? std::string::npos : close + 1;
        }
    }
    return std::string::npos;
}
} // namespace

std::string getSimpleXMLTag(const std::string& xml, const std::string& tag) {
    size_t start = findOpeningTag(xml, tag);
    if (start == std::string::npos) {
        return "";
    }
    // Stops at the first closing tag, so nested tags of the same name are cut short:
    // "<a>1<a>2</a></a>" gives "1<a>2".
    size_t end = xml.find("</" + tag + ">", start);
    return end == std::string::npos ? "" : xml.substr(start, end - start);
}

std::string getSimpleHTMLTTag(const std::string& html, const std::string& tag) {
    size_t start = findOpeningTag(html, tag);
    if (start == std::string::npos) {
        return "";
    }
    // Any following tag ends the text and no closing tag is required; without another '<' the rest
    // of the input is returned.
    size_t end = html.find('<', start);
    return html.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string getSimpleHTMLTTag(const std::string& html, const std::string& label,
                              const std::string& open, const std::string& close) {
    size_t at = html.find(label);
    if (at == std::string::npos) {
        return "";
    }
    // The search for open starts behind the label. With label "Speed", open "<td>" and close
    // "</td>", "Speed</th><td>42</td>" gives "42".
    size_t start = html.find(open, at + label.size());
    if (start == std::string::npos) {
        return "";
    }
    start += open.size();
    size_t end = html.find(close, start);
    return end == std::string::npos ? "" : html.substr(start, end - start);
}

RegExCache::RegExCache(const std::string& pattern) {
    // Compiled expressions are kept for the life of the process: detectors use
    // a handful of fixed patterns over and over.
    static std::mutex lock;
    static std::map<std::string, std::unique_ptr<std::regex>> cache;
    std::lock_guard<std::mutex> guard(lock);
    // A malformed pattern makes std::regex throw and leaves this slot null, so the next use tries
    // to compile it again.
    auto& slot = cache[pattern];
    if (!slot) {
        slot = std::make_unique<std::regex>(pattern, std::regex::ECMAScript);
    }
    // The raw pointer stays valid because entries are never erased and the unique_ptr keeps the
    // regex at a fixed address.
    regex_ = slot.get();
}

BoundedRegex::BoundedRegex(std::string marker, const std::string& pattern, size_t lookBehind)
    : marker_(std::move(marker)), regex_(pattern), lookBehind_(lookBehind) {}

std::optional<std::string> BoundedRegex::search(const std::string& text) const {
    // The cheap marker search picks the places where the regex runs at all; text without the
    // marker gives nullopt.
    for (size_t at = text.find(marker_); at != std::string::npos; at = text.find(marker_, at + 1)) {
        auto end = text.begin() + std::min(text.size(), at + marker_.size() + WINDOW_BYTES);
        // Anchored tries from each start near the marker: one unanchored
        // search would also try every later start in the window, again for
        // each of a page full of markers.
        for (size_t from = at - std::min(at, lookBehind_); from <= at; from++) {
            std::smatch match;
            if (std::regex_search(text.begin() + from, end, match, regex_.regex(),
                                  std::regex_constants::match_continuous)) {
                // Gives the first capture group, or an empty string when the pattern has none or
                // the group took no part in the match.
                return match.size() > 1 ? match[1].str() : std::string();
            }
        }
    }
    return std::nullopt;
}

int leadingInt(std::string_view text) {
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        i++;
    }
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; i++) {
        // Capping at INT_MAX + 1 prevents overflow on long digit runs and still lets "-2147483648"
        // come out exact. The clamp below then turns "99999999999" into 2147483647. "12px" gives
        // 12; text without leading digits gives 0.
        value = std::min<long long>(value * 10 + (text[i] - '0'), (long long)INT_MAX + 1);
    }
    value = negative ? -value : value;
    return (int)std::clamp<long long>(value, INT_MIN, INT_MAX);
}

bool HasControlCharacter(std::string_view text) {
    // As signed char, bytes from 0x80 up would be negative and count as control characters,
    // refusing UTF-8 text.
    return std::any_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

bool IsPlainFileName(const std::string& name) {
    // Two dots are refused anywhere in the name, so "a..b" fails too.
    if (name.empty() || name == "." || name == ".." || contains(name, "/") || contains(name, "..")) {
        return false;
    }
    return !HasControlCharacter(name);
}

namespace {
// The code point of the well-formed UTF-8 sequence of two or more bytes
// starting at text[at], with its length; length 0 when the bytes there are
// not one (a stray byte, an overlong form, a surrogate, beyond U+10FFFF or
// cut short).
struct Utf8Sequence {
    size_t length = 0;
    char32_t codePoint = 0;
};

// The caller must pass a position inside the text.
Utf8Sequence multiByteSequenceAt(std::string_view text, size_t at) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(at);
    size_t length;
    unsigned char secondLow = 0x80, secondHigh = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        // The second byte's range depends on the lead: after e0 and f0 the raised minimum excludes
        // overlong forms, after ed the lowered maximum excludes surrogates, and after f4 it stops
        // at U+10FFFF.
        secondLow = lead == 0xe0 ? 0xa0 : 0x80;
        secondHigh = lead == 0xed ? 0x9f : 0xbf;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        secondLow = lead == 0xf0 ? 0x90 : 0x80;
        secondHigh = lead == 0xf4 ? 0x8f : 0xbf;
    } else {
        return {};
    }
    // The length test comes first so that no byte beyond the end is read.
    if (at + length > text.size() || byte(at + 1) < secondLow || byte(at + 1) > secondHigh) {
        return {};
    }
    // The shift leaves the lead's payload bits: 0x1f, 0x0f or 0x07 for lengths 2, 3 and 4. For c3
    // a9 that is 3, then (3 << 6) | 0x29 = 0xe9.
    char32_t codePoint = lead & (0x7f >> length);
    for (size_t i = 1; i < length; i++) {
        if ((byte(at + i) & 0xc0) != 0x80) {
            return {};
        }
        codePoint = (codePoint << 6) | (byte(at + i) & 0x3f);
    }
    return {length, codePoint};
}

void appendHex(std::string& out, const char* prefix, unsigned value, int digits) {
    static const char HEX[] = "0123456789abcdef";
    out += prefix;
    // Highest digit first, zero-padded: 0x1b with two digits gives "1b".
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
        out += HEX[(value >> shift) & 0xf];
    }
}
} // namespace

std::string escapeForLog(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        Utf8Sequence sequence = c >= 0x80 ? multiByteSequenceAt(text, i) : Utf8Sequence{};
        if (sequence.length) {
            char32_t code = sequence.codePoint;
            // Covers the control characters U+0080 to U+009F and the two Unicode line separators,
            // which could disturb a log line although they are well-formed.
            if (code <= 0x9f || code == 0x2028 || code == 0x2029) {
                appendHex(out, "\\u", code, 4);
            } else {
                out.append(text.substr(i, sequence.length));
            }
            i += sequence.length;
            continue;
        }
        // A byte that starts no valid sequence is consumed alone, so decoding resumes at the very
        // next byte.
        i++;
        switch (c) {
        // Doubling the backslash keeps a literal one in the text distinct from the escapes added
        // here.
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c >= 0x7f) {
                appendHex(out, "\\x", c, 2);
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out;
}
