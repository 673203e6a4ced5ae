#include "channeloutput/ChannelOutputSetup.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

#include "OutputMonitor.h"
#include "channeloutput/Plugin.h"
#include "PluginManager.h"
#include "Sequence.h"
#include "base/FileMonitor.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/settings.h"
#include "base/warnings.h"
#include "channeloutput/ChannelOutput.h"
#include "channeloutput/KVTOutput.h"
#include "channeloutput/LegacyChannelOutput.h"
#include "channeloutput/OutputProcessor.h"
#include "channeloutput/channeloutputthread.h"

std::atomic<uint64_t> channelOutputFrame{0};
std::atomic<float> mediaElapsedSeconds{0.0f};

namespace {

const char* const CONFIG_FILES[] = {"/co-universes.json", "/co-other.json", "/co-pwm.json", "/co-bbbStrings.json",
                                    "/channeloutputs.json"};
const char* const OUTPUT_PROCESSORS_FILE = "/outputprocessors.json";
const char* const CONFIG_OWNER = "ChannelOutputSetup";
const char* const PROCESSORS_OWNER = "outputprocessors.json";
const char* const LEGACY_SOURCE = "KVT";

// Output types that were renamed, and the plug-in that serves them now.
const std::map<std::string, std::string> OUTPUT_REMAPS = {
    {"VirtualMatrix", "FBMatrix"}, {"DMX-Pro", "USBDMX"},        {"DMX-Open", "USBDMX"},
    {"Pixelnet-Lynx", "USBPixelnet"}, {"Pixelnet-Open", "USBPixelnet"}, {"universes", "UDPOutput"},
};

// While the output thread runs, removed outputs are kept at least this long
// after they left the list.
constexpr auto MIN_HANDOVER_TIME = std::chrono::milliseconds(100);
constexpr auto WALK_POLL_INTERVAL = std::chrono::milliseconds(1);
constexpr auto REPARSE_DELAY = std::chrono::milliseconds(5);

// One output of the list, a plug-in output or the legacy board output.
struct ChannelOutputEntry {
    uint32_t startChannel = 0;
    std::unique_ptr<ChannelOutput> output;
    std::string sourceFile;
    std::atomic<ChannelOutputEntry*> prev{nullptr};
    std::atomic<ChannelOutputEntry*> next{nullptr};
};
using EntryList = std::vector<std::unique_ptr<ChannelOutputEntry>>;

// Walks of the output list on other threads announce themselves here, so
// that the main thread can tell when no walk can still stand on an entry it
// unlinked. A walk counts itself in the slot of the current epoch; waiting
// moves the epoch on, so new walks count in the other slot, and then waits
// for the old slot to empty. Walkers never wait.
class WalkTracker {
public:
    class Walk {
    public:
        explicit Walk(WalkTracker& tracker) : tracker(tracker), slot(tracker.enter()) {}
        ~Walk() { tracker.active[slot].fetch_sub(1); }
        Walk(const Walk&) = delete;
        Walk& operator=(const Walk&) = delete;

    private:
        WalkTracker& tracker;
        unsigned slot;
    };

    // Returns once every walk that began before the call has ended.
    void waitForEarlierWalks() {
        uint64_t ended = epoch.fetch_add(1);
        while (active[ended & 1].load() != 0) {
            std::this_thread::sleep_for(WALK_POLL_INTERVAL);
        }
    }

private:
    unsigned enter() {
        for (;;) {
            uint64_t current = epoch.load();
            unsigned slot = current & 1;
            active[slot].fetch_add(1);
            // Counted in the slot of an epoch that already ended, this walk
            // could be missed by the waiter: count again in the new one.
            if (epoch.load() == current) {
                return slot;
            }
            active[slot].fetch_sub(1);
        }
    }

    std::atomic<uint64_t> epoch{0};
    std::atomic<uint32_t> active[2]{};
};

// The output list: a doubly linked list that other threads walk without a
// lock, changed by the main thread alone. Every link is stored with release
// and loaded with acquire, so an entry is complete before it is reachable;
// an unlinked entry keeps its own links, so a walker standing on it goes on.
class OutputList {
public:
    void append(std::unique_ptr<ChannelOutputEntry> entry) {
        ChannelOutputEntry* added = entry.get();
        ChannelOutputEntry* last = tail.load(std::memory_order_acquire);
        added->prev.store(last, std::memory_order_release);
        if (last) {
            last->next.store(added, std::memory_order_release);
        } else {
            head.store(added, std::memory_order_release);
        }
        tail.store(added, std::memory_order_release);
        owned.push_back(std::move(entry));
    }

    // Takes the entries for which `matches` is true out of the list and
    // hands them to the caller, who must wait for earlier walks before
    // destroying them.
    template <class Predicate>
    EntryList unlink(Predicate matches) {
        EntryList removed;
        for (auto it = owned.begin(); it != owned.end();) {
            if (!matches(**it)) {
                ++it;
                continue;
            }
            ChannelOutputEntry* entry = it->get();
            ChannelOutputEntry* before = entry->prev.load(std::memory_order_acquire);
            ChannelOutputEntry* after = entry->next.load(std::memory_order_acquire);
            if (after) {
                after->prev.store(before, std::memory_order_release);
            } else {
                tail.store(before, std::memory_order_release);
            }
            if (before) {
                before->next.store(after, std::memory_order_release);
            } else {
                head.store(after, std::memory_order_release);
            }
            removed.push_back(std::move(*it));
            it = owned.erase(it);
        }
        return removed;
    }

    // Visits every entry in list order; any thread.
    template <class Visit>
    void walk(Visit&& visit) {
        WalkTracker::Walk announced(walks);
        for (ChannelOutputEntry* entry = head.load(std::memory_order_acquire); entry;
             entry = entry->next.load(std::memory_order_acquire)) {
            visit(*entry);
        }
    }

    void waitForEarlierWalks() { walks.waitForEarlierWalks(); }
    size_t size() const { return owned.size(); }

private:
    std::atomic<ChannelOutputEntry*> head{nullptr};
    std::atomic<ChannelOutputEntry*> tail{nullptr};
    // Owns the entries in list order; main thread only.
    EntryList owned;
    WalkTracker walks;
};

// The two range lists, replaced as a whole; readers keep the snapshot they
// were given.
class RangeLists {
public:
    RangeLists() : precise(defaultRanges()), aligned(precise) {}

    std::shared_ptr<const OutputRanges> get(bool wantPrecise) {
        std::lock_guard<std::mutex> guard(lock);
        return wantPrecise ? precise : aligned;
    }
    void replace(OutputRanges newPrecise, OutputRanges newAligned) {
        auto p = std::make_shared<const OutputRanges>(std::move(newPrecise));
        auto a = std::make_shared<const OutputRanges>(std::move(newAligned));
        std::lock_guard<std::mutex> guard(lock);
        precise.swap(p);
        aligned.swap(a);
    }
    static std::shared_ptr<const OutputRanges> defaultRanges() {
        return std::make_shared<const OutputRanges>(OutputRanges{{0, 8}});
    }

private:
    std::mutex lock;
    std::shared_ptr<const OutputRanges> precise;
    std::shared_ptr<const OutputRanges> aligned;
};

OutputList outputList;
RangeLists rangeLists;
// Main thread only.
bool skipOutputRangeCompute = false;
std::vector<std::pair<std::string, std::string>> watchedFiles;

// Refusals of configuration that the loader cannot use safely: logged as
// well, since no other log line names them.
void refuse(const std::string& text) {
    LogErr(Loggers::ChannelOut, "%s\n", text.c_str());
    WarningHolder::AddWarning(text);
}

// Plug-in names become library file names, so only plain name characters.
bool isPluginName(const std::string& name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

// ---- channel ranges ----

bool covers(const OutputRanges& list, uint32_t first, uint32_t last) {
    return std::any_of(list.begin(), list.end(), [&](const auto& range) {
        return range.first <= first && (uint64_t)range.first + range.second - 1 >= last;
    });
}

void addRange(int first, int last, OutputRanges& precise, OutputRanges& aligned) {
    // A range outside the channel buffer would make the sequence engine read
    // and blank past its end.
    if (first < 0 || last < first || (uint32_t)first >= VYRD_MAX_CHANNELS) {
        LogWarn(Loggers::ChannelOut, "Ignoring channel range %d - %d outside the channel buffer\n", first, last);
        return;
    }
    uint32_t from = first;
    uint32_t to = std::min<uint32_t>(last, VYRD_MAX_CHANNELS - 1);
    if (covers(precise, from, to)) {
        return;
    }
    precise.emplace_back(from, to - from + 1);
    uint32_t blockStart = from / 8 * 8;
    uint32_t blockEnd = (to + 8) / 8 * 8 - 1;
    if (!covers(aligned, blockStart, blockEnd)) {
        aligned.emplace_back(blockStart, blockEnd - blockStart + 1);
    }
}

void sortRanges(OutputRanges& list, bool precise) {
    // Reading a small gap with its neighbours costs less than seeking over it.
    const uint64_t tolerance = precise ? 1025 : 0;
    std::map<uint32_t, uint32_t> byStart;
    for (const auto& [start, count] : list) {
        uint32_t& known = byStart[start];
        known = std::max(known, count);
    }
    OutputRanges merged;
    uint64_t currentStart = 0;
    uint64_t currentCount = 0;
    bool haveCurrent = false;
    for (const auto& [start, count] : byStart) {
        if (!haveCurrent) {
            currentStart = start;
            currentCount = count;
            haveCurrent = true;
        } else if (start > currentStart + currentCount + tolerance) {
            merged.emplace_back(currentStart, currentCount);
            currentStart = start;
            currentCount = count;
        } else {
            uint64_t lastChannel = std::max(currentStart + currentCount - 1, (uint64_t)start + count - 1);
            currentCount = lastChannel - currentStart + 1;
        }
    }
    if (haveCurrent) {
        merged.emplace_back(currentStart, currentCount);
    }
    if (merged.empty()) {
        merged.emplace_back(0, 8);
    }
    list.swap(merged);
}

void ComputeOutputRanges() {
    OutputRanges precise;
    OutputRanges aligned;
    outputList.walk([&](ChannelOutputEntry& entry) {
        std::string type = entry.output->GetOutputType();
        entry.output->GetRequiredChannelRanges([&](int first, int last) {
            LogInfo(Loggers::ChannelOut, "%s: Determined range needed %d - %d\n", type.c_str(), first, last);
            addRange(first, last, precise, aligned);
        });
    });
    outputProcessors.GetRequiredChannelRanges([&](int first, int last) {
        LogInfo(Loggers::ChannelOut, "OutputProcessor:  Determined range needed %d - %d\n", first, last);
        addRange(first, last, precise, aligned);
    });
    sortRanges(aligned, false);
    sortRanges(precise, true);
    for (const auto& [start, count] : precise) {
        LogInfo(Loggers::ChannelOut, "Determined range needed %d - %d\n", (int)start, (int)(start + count - 1));
    }
    rangeLists.replace(std::move(precise), std::move(aligned));
}

// ---- loading ----

// The keys of a configuration entry that the loader itself reads.
struct EntrySettings {
    std::string configuredType;
    int startChannel = 0; // 1-based, as configured
    int channelCount = 0;
    std::string type;       // after the renames: what warnings name
    std::string pluginName; // what the plug-in manager is asked for
};

// Reads and checks an entry; false when it is skipped or refused (with a
// log line or warning).
bool readEntry(const Json::Value& e, const std::string& path, EntrySettings& settings) {
    if (!e.isObject()) {
        refuse("Could not load an output of " + path + ": an entry must be an object.");
        return false;
    }
    try {
        settings.configuredType = jsonString(e, "type", "");
        if (jsonInt(e, "enabled", 0) == 0) {
            LogDebug(Loggers::ChannelOut, "Skipping Disabled Channel Output: %s\n", settings.configuredType.c_str());
            return false;
        }
        settings.startChannel = jsonInt(e, "startChannel", 0);
        settings.channelCount = jsonInt(e, "channelCount", 0);
        settings.type = settings.configuredType;
        if (settings.type == "LEDPanelMatrix") {
            settings.type = jsonString(e, "subType", "");
            settings.pluginName = "matrix-" + settings.type;
        } else {
            auto renamed = OUTPUT_REMAPS.find(settings.type);
            if (renamed != OUTPUT_REMAPS.end()) {
                settings.type = renamed->second;
            }
            settings.pluginName = settings.type;
        }
    } catch (const JsonTypeError& err) {
        refuse("Could not load output type '" + settings.configuredType + "' of " + path + ": " + err.what() + ".");
        return false;
    }

    int64_t first = (int64_t)settings.startChannel - 1;
    if (first < 0 && settings.channelCount > 0) {
        WarningHolder::AddWarning("Could not initialize output type " + settings.configuredType +
                                  ". Invalid start channel.");
        return false;
    }
    // A count of -1 means "as many as the output needs" and becomes 0.
    int64_t count = std::max(settings.channelCount, 0);
    if (first < 0 || first >= VYRD_MAX_CHANNELS || settings.channelCount < -1 || first + count > VYRD_MAX_CHANNELS) {
        refuse("Could not initialize output type " + settings.configuredType + ". Start channel " +
               std::to_string(settings.startChannel) + " with " + std::to_string(settings.channelCount) +
               " channels lies outside channels 1 to " + std::to_string(VYRD_MAX_CHANNELS) + ".");
        return false;
    }
    if (!isPluginName(settings.pluginName)) {
        LogErr(Loggers::ChannelOut, "ERROR Opening %s Channel Output\n", settings.type.c_str());
        refuse("Could not create output type '" + settings.type +
               "'. A type name may hold only letters, digits, '-' and '_'.");
        return false;
    }
    return true;
}

// Creates, initialises and appends one output; true when it was appended.
bool createOutput(const Json::Value& e, const std::string& path) {
    EntrySettings settings;
    if (!readEntry(e, path, settings)) {
        return false;
    }
    auto entry = std::make_unique<ChannelOutputEntry>();
    entry->startChannel = settings.startChannel - 1;
    entry->sourceFile = path;
    const std::string& type = settings.type;
    try {
        auto* plugin = dynamic_cast<VyrPlugins::ChannelOutputPlugin*>(
            PluginManager::INSTANCE.findPlugin(settings.pluginName, "vyr-co-" + settings.pluginName));
        if (plugin) {
            entry->output.reset(plugin->createChannelOutput(entry->startChannel, settings.channelCount));
        }
        if (!entry->output) {
            LogErr(Loggers::ChannelOut, "ERROR Opening %s Channel Output\n", type.c_str());
            WarningHolder::AddWarning("Could not create output type " + type + ". Check logs for details.");
            return false;
        }
        if (entry->output->Init(e) == 0) {
            // A refused configuration is not closed: Init undid what it did.
            WarningHolder::AddWarning("Could not initialize output type " + type + ". Check logs for details.");
            return false;
        }
    } catch (const std::exception& ex) {
        WarningHolder::AddWarning("Could not initialize output type " + type + ". (" + ex.what() + ")");
        return false;
    }
    outputList.append(std::move(entry));
    LogDebug(Loggers::ChannelOut, "Configured %s Channel Output\n", type.c_str());
    return true;
}

// The outputs of a reload leave the list before they are destroyed: the
// output thread may still stand on one of them in the walk it is doing, so
// they are stopped, closed and destroyed only once every earlier walk has
// ended and, while the thread runs, no sooner than MIN_HANDOVER_TIME after
// they left the list, so that a frame already handed to them has gone out.
void retire(EntryList removed, std::chrono::steady_clock::time_point unlinkedAt) {
    outputList.waitForEarlierWalks();
    if (ChannelOutputThreadIsRunning()) {
        std::this_thread::sleep_until(unlinkedAt + MIN_HANDOVER_TIME);
        for (auto& entry : removed) {
            entry->output->StoppingOutput();
        }
    }
    for (auto& entry : removed) {
        entry->output->Close();
    }
}

// The root of a configuration file, or false (with a warning) when it is not
// an object with a "channelOutputs" list; the file's outputs then stay.
bool hasOutputList(const Json::Value& root, const std::string& path) {
    if (root.isObject()) {
        const Json::Value& list = root["channelOutputs"];
        if (list.isNull() || list.isArray()) {
            return true;
        }
    }
    refuse("Could not load " + path + ": \"channelOutputs\" must be a list. Its outputs are unchanged.");
    return false;
}

bool ReloadChannelOutputsForFile(const std::string& path) {
    bool exists = FileExists(path);
    Json::Value root;
    if (exists && !LoadJsonFromFile(path, root)) {
        // The file may have been caught half written: try once more.
        if (!skipOutputRangeCompute) {
            std::this_thread::sleep_for(REPARSE_DELAY);
        }
        root = Json::Value();
        if (!LoadJsonFromFile(path, root)) {
            WarningHolder::AddWarning("Could not parse " + path + ". Some outputs may not work.");
            LogErr(Loggers::ChannelOut, "Error parsing %s\n", path.c_str());
            return false;
        }
    }
    if (exists && !hasOutputList(root, path)) {
        return false;
    }

    auto unlinkedAt = std::chrono::steady_clock::now();
    EntryList removed = outputList.unlink([&](const ChannelOutputEntry& entry) { return entry.sourceFile == path; });
    bool changed = !removed.empty();
    if (changed) {
        retire(std::move(removed), unlinkedAt);
    }
    if (!exists) {
        return changed;
    }
    const Json::Value& list = root["channelOutputs"];
    for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
        changed |= createOutput(list[i], path);
    }
    return changed;
}

void addLegacyOutput() {
    if (!KVTOutput.isConfigured()) {
        return;
    }
    int offset = getSettingInt("KVTStartChannelOffset");
    if (offset < 0 || (uint32_t)offset >= VYRD_MAX_CHANNELS) {
        LogErr(Loggers::ChannelOut, "ERROR Opening KVT Channel Output\n");
        refuse("Could not open the KVT output: KVTStartChannelOffset " + std::to_string(offset) +
               " lies outside channels 0 to " + std::to_string(VYRD_MAX_CHANNELS - 1) + ".");
        return;
    }
    auto entry = std::make_unique<ChannelOutputEntry>();
    entry->startChannel = offset;
    entry->output = LegacyChannelOutput::Open(KVTOutput, offset);
    entry->sourceFile = LEGACY_SOURCE;
    if (!entry->output) {
        LogErr(Loggers::ChannelOut, "ERROR Opening KVT Channel Output\n");
        return;
    }
    outputList.append(std::move(entry));
    LogDebug(Loggers::ChannelOut, "Configured KVT Channel Output\n");
}

void watch(const char* owner, const std::string& path, FileMonitor::Callback callback) {
    FileMonitor::INSTANCE.AddFile(owner, path, std::move(callback), true);
    watchedFiles.emplace_back(owner, path);
    FileMonitor::INSTANCE.TriggerFileChanged(path);
}

void loadOutputProcessors(const std::string& path) {
    Json::Value root;
    if (FileExists(path) && !LoadJsonFromFile(path, root)) {
        root = Json::Value();
    }
    outputProcessors.loadFromJSON(root);
    ComputeOutputRanges();
}

// A plain output used only for its ConvertToCSV.
class CsvWriter : public ChannelOutput {
public:
    CsvWriter() : ChannelOutput(0, 0) {}
    int SendData(unsigned char*) override { return 0; }
    void GetRequiredChannelRanges(const std::function<void(int, int)>&) override {}
};

} // namespace

int InitializeChannelOutputs() {
    channelOutputFrame = 0;
    addLegacyOutput();

    std::string configDir = getVyrMediaDir() + "/config";
    skipOutputRangeCompute = true;
    for (const char* file : CONFIG_FILES) {
        std::string path = configDir + file;
        watch(CONFIG_OWNER, path, [path] {
            LogDebug(Loggers::ChannelOut, "Reloading Channel Outputs for %s\n", path.c_str());
            if (ReloadChannelOutputsForFile(path) && !skipOutputRangeCompute) {
                ComputeOutputRanges();
            }
        });
    }
    skipOutputRangeCompute = false;
    LogDebug(Loggers::ChannelOut, "%d Channel Outputs configured\n", (int)outputList.size());

    std::string processorsPath = configDir + OUTPUT_PROCESSORS_FILE;
    watch(PROCESSORS_OWNER, processorsPath, [processorsPath] { loadOutputProcessors(processorsPath); });
    return 1;
}

void CloseChannelOutputs() {
    // Something run since the main loop stopped the thread (a preset, a
    // playlist's last entry) may have started it again.
    StopChannelOutputThread();
    for (const auto& [owner, path] : watchedFiles) {
        FileMonitor::INSTANCE.RemoveFile(owner, path);
    }
    watchedFiles.clear();
    EntryList removed = outputList.unlink([](const ChannelOutputEntry&) { return true; });
    outputList.waitForEarlierWalks();
    for (auto& entry : removed) {
        entry->output->Close();
    }
    // `removed` deletes every output.
}

int PrepareChannelData(char* channelData) {
    auto* data = reinterpret_cast<unsigned char*>(channelData);
    outputProcessors.ProcessData(data);
    outputList.walk([data](ChannelOutputEntry& entry) { entry.output->PrepData(data); });
    return 0;
}

int SendChannelData(const char* channelData) {
    if (WillLog(LOG_DEBUG, Loggers::ChannelData)) {
        uint32_t first = GetOutputRanges(false)->front().first;
        char label[128];
        snprintf(label, sizeof(label), "Channel Data starting at channel %d", (int)first);
        HexDump(label, channelData + first, (int)std::min<uint32_t>(16, VYRD_MAX_CHANNELS - first),
                Loggers::ChannelData, 16);
    }
    // Outputs take a writable pointer for historical reasons; they only read.
    auto* data = reinterpret_cast<unsigned char*>(const_cast<char*>(channelData));
    outputList.walk([data](ChannelOutputEntry& entry) { entry.output->SendData(data + entry.startChannel); });
    return 0;
}

void StartingOutput() {
    OutputMonitor::INSTANCE.AutoEnableOutputs();
    outputList.walk([](ChannelOutputEntry& entry) { entry.output->StartingOutput(); });
}

void StoppingOutput() {
    outputList.walk([](ChannelOutputEntry& entry) { entry.output->StoppingOutput(); });
    OutputMonitor::INSTANCE.AutoDisableOutputs();
}

int SetChannelOutputFrameNumber(int frame) {
    channelOutputFrame = frame;
    return frame;
}

void ResetChannelOutputFrameNumber() {
    channelOutputFrame = 0;
    mediaElapsedSeconds = 0.0f;
}

std::shared_ptr<const OutputRanges> GetOutputRanges(bool precise) {
    return rangeLists.get(precise);
}

std::string GetOutputRangesAsString(bool precise, bool oneBased) {
    uint32_t offset = oneBased ? 1 : 0;
    std::string text;
    for (const auto& [start, count] : *GetOutputRanges(precise)) {
        if (!text.empty()) {
            text += ",";
        }
        text += std::to_string(start + offset) + "-" + std::to_string(start + count - 1 + offset);
    }
    return text.empty() ? "1-8" : text;
}

void OverlayOutputTestData(std::set<std::string> types, unsigned char* channelData, int cycleNum,
                           float percentOfCycle, int testType, const Json::Value& config) {
    outputList.walk([&](ChannelOutputEntry& entry) {
        if (entry.output->SupportsTesting() &&
            (types.empty() || types.count(entry.output->GetOutputType()))) {
            entry.output->OverlayTestData(channelData, cycleNum, percentOfCycle, testType, config);
        }
    });
}

std::set<std::string> GetOutputTypes() {
    std::set<std::string> types;
    outputList.walk([&](ChannelOutputEntry& entry) {
        if (entry.output->SupportsTesting()) {
            types.insert(entry.output->GetOutputType());
        }
    });
    return types;
}

std::string ChannelOutputJSON2CSV(Json::Value config) {
    return CsvWriter().ConvertToCSV(std::move(config));
}
