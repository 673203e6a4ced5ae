// vseq: creates sequence files from generated patterns and shows what a
// sequence file holds. Exit status: 0 done, 1 failed, 2 wrong usage.

#include <zstd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "vseq/VSEQFile.h"
#include "vseq/VSEQPatterns.h"
#include "vseq/VSEQTriggers.h"
#include "vseq/VSEQWriter.h"

namespace {

constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

const char USAGE[] =
    "Usage:\n"
    "  vseq create OUT.vseq --channels N --frames N --step MS\n"
    "              --pattern counter|ramp|solid:RRGGBB\n"
    "              [--fc NAME:START:END ...] [--fe NAME:START:END ...]\n"
    "              [--block FRAMES] [--level N]\n"
    "      --fc   trigger preset NAME at frame START and NAME_END at frame END\n"
    "      --fe   run effect NAME from frame START to frame END\n"
    "      --block frames per block (default 10); --level zstd level, 0 for\n"
    "             no compression (default 3)\n"
    "  vseq info FILE\n"
    "      the header and the variable headers\n"
    "  vseq frame FILE N [--channels START:COUNT]\n"
    "      frame N (from 0) as hex, 16 channels a line\n";

// Thrown for wrong usage; main prints it with the usage text.
struct UsageError {
    std::string message;
};

// Accepts plain decimal digits that fill the whole text. `what` names the value in the complaint.
uint32_t parseNumber(const std::string& text, const char* what) {
    uint32_t value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // Three ways to fail: no digits at all ("-1", since the type is unsigned), a value too large
    // ("4294967296"), and text left over after the number ("12x"), which from_chars itself
    // accepts.
    if (text.empty() || ec != std::errc() || ptr != end) {
        throw UsageError{std::string(what) + " must be a whole number from 0 to 4294967295, not \"" + text + "\""};
    }
    return value;
}

// Options of the form --name VALUE after the positional arguments.
class Arguments {
public:
    // Splits the words after the command. Options and positional arguments may be mixed, because
    // each option takes exactly the word after it.
    Arguments(int argc, char** argv, int first) {
        for (int i = first; i < argc; i++) {
            std::string arg = argv[i];
            if (arg.rfind("--", 0) != 0) {
                positional_.push_back(arg);
                continue;
            }
            if (i + 1 >= argc) {
                throw UsageError{arg + " needs a value"};
            }
            // The value is taken whatever it looks like, even if it starts with "--"; the
            // increment keeps the loop from reading it again as an argument of its own.
            options_.emplace_back(arg, argv[++i]);
        }
    }

    const std::vector<std::string>& positional() const { return positional_; }

    // Every value given for `name`, in order; marks them as used.
    std::vector<std::string> all(const std::string& name) {
        std::vector<std::string> values;
        for (auto& option : options_) {
            if (option.name == name) {
                values.push_back(option.value);
                option.used = true;
            }
        }
        return values;
    }
    // When an option is repeated the last value wins. All of them are marked as used, so the
    // earlier ones do not count as unknown.
    std::optional<std::string> last(const std::string& name) {
        std::vector<std::string> values = all(name);
        if (values.empty()) return std::nullopt;
        return values.back();
    }
    // A missing option ends the command with the usage text, so callers need no check of their
    // own.
    std::string required(const std::string& name) {
        std::optional<std::string> value = last(name);
        if (!value) throw UsageError{name + " is required"};
        return *value;
    }
    // Call after every known option was asked for.
    void rejectUnknown() const {
        // An option counts as known only if some command code asked for it by name. This also
        // catches options of other commands, such as --level given to info.
        for (const auto& option : options_) {
            if (!option.used) throw UsageError{"unknown option " + option.name};
        }
    }

private:
    struct Option {
        Option(std::string n, std::string v) : name(std::move(n)), value(std::move(v)) {}
        std::string name;
        std::string value;
        bool used = false;
    };
    std::vector<std::string> positional_;
    std::vector<Option> options_;
};

// NAME:START:END, repeated names collected into one entry in first-seen order.
std::vector<vseq::FrameTrigger> parseTriggers(const std::vector<std::string>& specs, const char* option,
                                              uint32_t frames) {
    std::vector<vseq::FrameTrigger> triggers;
    for (const std::string& spec : specs) {
        // The name may itself contain ':', so the numbers are taken from the right.
        size_t endColon = spec.rfind(':');
        // A colon at position 0 leaves no room for a second one, and the subtraction in the rfind
        // call would be wrong for it, so both that and a missing colon give npos.
        size_t startColon = endColon == std::string::npos || endColon == 0 ? std::string::npos
                                                                            : spec.rfind(':', endColon - 1);
        // A startColon of 0 would mean an empty name.
        if (startColon == std::string::npos || startColon == 0) {
            throw UsageError{std::string(option) + " wants NAME:START:END, not \"" + spec + "\""};
        }
        // For "a:b:10:20" the name is "a:b", START is 10 and END is 20.
        std::string name = spec.substr(0, startColon);
        uint32_t start = parseNumber(spec.substr(startColon + 1, endColon - startColon - 1), "START");
        uint32_t end = parseNumber(spec.substr(endColon + 1), "END");
        // END names a frame that exists, so with 100 frames the largest is 99. With a frame count
        // of 0 every range is refused here.
        if (start > end || end >= frames) {
            throw UsageError{std::string(option) + " " + spec + ": START and END must satisfy START <= END < " +
                             std::to_string(frames) + " (the frame count)"};
        }
        auto found = std::find_if(triggers.begin(), triggers.end(),
                                  [&](const vseq::FrameTrigger& t) { return t.name == name; });
        if (found == triggers.end()) {
            triggers.push_back({name, {}});
            // push_back may have moved the elements, so the iterator is taken again before use.
            found = triggers.end() - 1;
        }
        found->ranges.emplace_back(start, end);
    }
    return triggers;
}

// Checks all of the input before creating anything, so wrong usage leaves no file behind. On a
// later failure the early return destroys the writer, which removes the temporary file.
int createCommand(Arguments& args) {
    if (args.positional().size() != 1) {
        throw UsageError{"create wants exactly one output file"};
    }
    const std::string& out = args.positional()[0];
    VSEQWriter::Options options;
    options.channelCount = parseNumber(args.required("--channels"), "--channels");
    uint32_t frames = parseNumber(args.required("--frames"), "--frames");
    uint32_t step = parseNumber(args.required("--step"), "--step");
    std::string patternText = args.required("--pattern");
    std::optional<vseq::Pattern> pattern = vseq::parsePattern(patternText);
    if (!pattern) {
        throw UsageError{"--pattern must be counter, ramp or solid:RRGGBB, not \"" + patternText + "\""};
    }
    // Needs the frame count parsed above to check the ranges.
    std::vector<vseq::FrameTrigger> presets = parseTriggers(args.all("--fc"), "--fc", frames);
    std::vector<vseq::FrameTrigger> effects = parseTriggers(args.all("--fe"), "--fe", frames);
    options.blockSize = parseNumber(args.last("--block").value_or("10"), "--block");
    uint32_t level = parseNumber(args.last("--level").value_or("3"), "--level");
    // Has to follow the last option lookup, or valid options would be reported as unknown.
    args.rejectUnknown();

    if (options.channelCount == 0 || frames == 0) {
        throw UsageError{"--channels and --frames must be at least 1"};
    }
    // Checked while still unsigned, so the conversion to int below cannot change the value.
    if (step == 0 || step > vseq::MAX_STEP_TIME) {
        throw UsageError{"--step must be 1 to 65535 ms"};
    }
    if (options.blockSize == 0) {
        throw UsageError{"--block must be at least 1"};
    }
    // The upper limit comes from the linked zstd library. Its negative levels cannot be given,
    // because parseNumber takes no sign.
    if (level > uint32_t(ZSTD_maxCLevel())) {
        throw UsageError{"--level must be 0 (no compression) to " + std::to_string(ZSTD_maxCLevel())};
    }
    options.stepTime = int(step);
    // Level 0 selects uncompressed blocks here and never reaches zstd, which would read 0 as its
    // default level.
    options.compression = level == 0 ? VSEQCompression::None : VSEQCompression::Zstd;
    options.compressionLevel = int(level);

    // The writer logs its own reasons, so the command only passes on the failure status. The limit
    // on block size times channels is enforced in there, not above.
    std::unique_ptr<VSEQWriter> writer = VSEQWriter::create(out, options);
    if (!writer) {
        return EXIT_FAILED;
    }
    // A header is added only when it has entries, so a file made without --fc has no such header
    // at all.
    if (!presets.empty() && !writer->addVariableHeader(vseq::PRESET_HEADER_CODE, vseq::encodeFrameTriggers(presets))) {
        return EXIT_FAILED;
    }
    if (!effects.empty() && !writer->addVariableHeader(vseq::EFFECT_HEADER_CODE, vseq::encodeFrameTriggers(effects))) {
        return EXIT_FAILED;
    }
    // One buffer serves every frame: addFrame copies it into the pending block, and
    // fillPatternFrame overwrites each channel. It is allocated after create(), whose block limit
    // also caps its size at 256 MiB.
    std::vector<uint8_t> channels(options.channelCount);
    for (uint32_t frame = 0; frame < frames; frame++) {
        vseq::fillPatternFrame(*pattern, frame, frames, channels);
        if (!writer->addFrame(channels)) {
            return EXIT_FAILED;
        }
    }
    // Until this succeeds nothing exists under the output name from this run, so the success
    // message must come after it.
    if (!writer->finish()) {
        return EXIT_FAILED;
    }
    printf("Wrote %s: %u channels, %u frames of %u ms\n", out.c_str(), options.channelCount, frames, step);
    return 0;
}

// Header codes can be arbitrary bytes; those that cannot be printed are escaped so they do not
// upset the terminal. A newline byte becomes \x0A.
std::string printableCode(const VSEQFile::VariableHeader& header) {
    std::string text;
    for (char c : header.code) {
        // isprint needs a non-negative value, and a plain char above 127 may be negative.
        if (isprint((unsigned char)c)) {
            text += c;
        } else {
            char escaped[8];
            snprintf(escaped, sizeof(escaped), "\\x%02X", (unsigned char)c);
            text += escaped;
        }
    }
    return text;
}

void printTriggers(const vseq::DecodedFrameTriggers& decoded) {
    // The decoder returns no entries for another version. Data that is empty has version 0 and
    // also ends here.
    if (decoded.version != vseq::TRIGGER_HEADER_VERSION) {
        printf("    version %u, not read\n", decoded.version);
        return;
    }
    for (const vseq::FrameTrigger& trigger : decoded.triggers) {
        printf("    %s: frames", trigger.name.c_str());
        // Starts as a space and turns into a comma after the first range, giving "NAME: frames
        // 0-9, 20-29".
        const char* separator = " ";
        for (const auto& [start, end] : trigger.ranges) {
            printf("%s%u-%u", separator, start, end);
            separator = ", ";
        }
        printf("%s\n", trigger.ranges.empty() ? " none" : "");
    }
    // Printed after the entries, because those read before the cut are still shown.
    if (!decoded.complete) {
        printf("    (the data ends inside an entry; the rest is not read)\n");
    }
}

// Prints at most `limit` bytes on the current line and ends it. With a limit of 32, a 33-byte
// header shows 32 bytes and " ...", while 32 bytes show no dots.
void printHex(const std::vector<uint8_t>& data, size_t limit) {
    for (size_t i = 0; i < data.size() && i < limit; i++) {
        printf(" %02x", data[i]);
    }
    printf("%s\n", data.size() > limit ? " ..." : "");
}

int infoCommand(Arguments& args) {
    // No option was asked for before this call, so any option at all is refused.
    args.rejectUnknown();
    if (args.positional().size() != 1) {
        throw UsageError{"info wants exactly one file"};
    }
    std::unique_ptr<VSEQFile> file = VSEQFile::open(args.positional()[0]);
    if (!file) {
        return EXIT_FAILED;
    }
    const char* compression = file->getCompression() == VSEQCompression::Zstd ? "zstd" : "none";
    printf("File:             %s\n", file->getPath().c_str());
    printf("Format version:   %u\n", vseq::FORMAT_VERSION);
    printf("Channels:         %u\n", file->getChannelCount());
    printf("Frames:           %u\n", file->getNumFrames());
    // A step of 50 ms shows as 20.00 frames/s.
    printf("Step time:        %d ms (%.2f frames/s)\n", file->getStepTime(), 1000.0 / file->getStepTime());
    // The product is computed as a double, so long sequences do not overflow: 1200 frames of 50 ms
    // give 60.000 s.
    printf("Duration:         %.3f s\n", double(file->getNumFrames()) * file->getStepTime() / 1000.0);
    printf("Compression:      %s\n", compression);
    printf("Block size:       %u frames\n", file->getBlockSize());
    printf("Blocks:           %u\n", file->getBlockCount());
    printf("File size:        %llu bytes\n", (unsigned long long)file->getFileSize());
    printf("Variable headers: %zu\n", file->getVariableHeaders().size());
    for (const VSEQFile::VariableHeader& header : file->getVariableHeaders()) {
        std::string code = header.codeText();
        // Only these two codes have a known layout and are decoded; the data of others is shown as
        // raw hex.
        if (code == vseq::PRESET_HEADER_CODE || code == vseq::EFFECT_HEADER_CODE) {
            printf("  %s, %zu bytes: %s\n", code.c_str(), header.data.size(),
                   code == vseq::PRESET_HEADER_CODE ? "presets" : "effects");
            printTriggers(vseq::decodeFrameTriggers(header.data));
        } else {
            printf("  %s, %zu bytes:", printableCode(header).c_str(), header.data.size());
            printHex(header.data, 32);
        }
    }
    return 0;
}

// Usage mistakes throw and end with status 2, while a frame or channel the file lacks is status 1,
// since that can be judged only after opening it.
int frameCommand(Arguments& args) {
    std::optional<std::string> rangeText = args.last("--channels");
    args.rejectUnknown();
    if (args.positional().size() != 2) {
        throw UsageError{"frame wants a file and a frame number"};
    }
    uint32_t frameNumber = parseNumber(args.positional()[1], "the frame number");
    uint32_t start = 0;
    // Stays empty without --channels, because the default, all channels, is known only once the
    // file is open.
    std::optional<uint32_t> count;
    if (rangeText) {
        size_t colon = rangeText->find(':');
        if (colon == std::string::npos) {
            throw UsageError{"--channels wants START:COUNT, not \"" + *rangeText + "\""};
        }
        start = parseNumber(rangeText->substr(0, colon), "START");
        count = parseNumber(rangeText->substr(colon + 1), "COUNT");
        // A count of 0 would make the last channel, start + count - 1, fall before the first one
        // in the messages below.
        if (*count == 0) {
            throw UsageError{"--channels: COUNT must be at least 1"};
        }
    }

    const std::string& path = args.positional()[0];
    std::unique_ptr<VSEQFile> file = VSEQFile::open(path);
    if (!file) {
        return EXIT_FAILED;
    }
    const uint32_t channels = file->getChannelCount();
    if (frameNumber >= file->getNumFrames()) {
        fprintf(stderr, "vseq: %s has %u frames; there is no frame %u\n", path.c_str(), file->getNumFrames(),
                frameNumber);
        return EXIT_FAILED;
    }
    uint32_t shown = count.value_or(channels);
    // start is tested first so that channels - start cannot wrap, and subtracting avoids the
    // overflow that start + shown could have. With 512 channels, "500:12" fits and "500:13" does
    // not.
    if (start >= channels || shown > channels - start) {
        fprintf(stderr, "vseq: %s has %u channels; channels %u to %llu do not all exist\n", path.c_str(),
                channels, start, (unsigned long long)start + shown - 1);
        return EXIT_FAILED;
    }
    // The range and the frame number are announced before getFrame asks for that same frame.
    file->prepareRead({{start, shown}}, frameNumber);
    std::unique_ptr<VSEQFile::FrameData> frame(file->getFrame(frameNumber));
    if (!frame) {
        return EXIT_FAILED;
    }
    // Sized for all channels even when few are shown, because the loop below indexes it by the
    // channel number in the file.
    std::vector<uint8_t> buffer(channels);
    frame->readFrame(buffer.data(), channels);
    printf("Frame %u of %s, channels %u-%u:\n", frameNumber, path.c_str(), start, start + shown - 1);
    // Lines start at the first requested channel, not at a multiple of 16: "20:20" prints a line
    // labelled 20 and a shorter one labelled 36.
    for (uint32_t line = start; line < start + shown; line += 16) {
        printf("%8u ", line);
        for (uint32_t c = line; c < start + shown && c < line + 16; c++) {
            printf(" %02x", buffer[c]);
        }
        printf("\n");
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // Reasons from the reader and writer belong with the other complaints,
    // not in the middle of the tool's output.
    SetLogFile("/dev/stderr", false);
    // Wrong usage anywhere below, including while splitting the arguments, arrives at the single
    // handler at the end. Only UsageError is caught there.
    try {
        if (argc < 2) {
            throw UsageError{"no command given"};
        }
        std::string command = argv[1];
        // Built before the command name is looked at, so an option without a value is reported
        // first even if the command is unknown.
        Arguments args(argc, argv, 2);
        if (command == "create") return createCommand(args);
        if (command == "info") return infoCommand(args);
        if (command == "frame") return frameCommand(args);
        if (command == "help" || command == "--help" || command == "-h") {
            // Help that was asked for goes to standard output with status 0; the same text after a
            // mistake goes to standard error.
            fputs(USAGE, stdout);
            return 0;
        }
        throw UsageError{"unknown command \"" + command + "\""};
    } catch (const UsageError& error) {
        fprintf(stderr, "vseq: %s\n\n%s", error.message.c_str(), USAGE);
        return EXIT_USAGE;
    }
}
