/*
 * Plays sequence files into a single channel buffer and passes that buffer to the channel outputs.
 * Opening a file installs its reader and triggers, and a read-ahead thread then fills frameCache;
 * reading moves the front frame into the buffer, processing lays bridge data, effects and overlays
 * over it, and sending acts on the frame's triggers before output. seqStarting steers this: 2
 * holds the read-ahead thread back, 1 lets it fetch while ordinary reads still return early, and 0
 * lets playback advance. A change of read position raises readGeneration, which makes the
 * read-ahead thread discard a fetch begun before it. Other threads learn the state from a snapshot
 * copied under its own lock.
 */
#include "Sequence.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>

#include "base/files.h"
#include "base/log.h"
#include "base/process.h"
#include "base/settings.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "base/warnings.h"
#include "channeloutput/ChannelOutputSetup.h"
#include "channeloutput/channeloutputthread.h"

Sequence* sequence = nullptr;

namespace {

constexpr size_t BUFFER_BYTES = VYRD_MAX_CHANNELS + VYRD_SPARE_BYTES;
// At the default step time of 50 ms this is 40 * 50 = 2000 ms of playback held in advance.
constexpr size_t READ_AHEAD_FRAMES = 40;
constexpr size_t PLAYED_FRAMES_KEPT = 20;  // besides the current one
constexpr auto IDLE_READER_WAIT = std::chrono::milliseconds(25);
constexpr auto PAUSE_AFTER_FRAME = std::chrono::milliseconds(1);
constexpr auto PAUSE_BEFORE_BLANKING = std::chrono::milliseconds(5);
constexpr uint64_t SLOW_READ_MS = 20;
constexpr int REMOTE_IDLE_PASSES_BEFORE_BLANKING = 5;
constexpr int EARLY_SEEK_LIMIT = 100;  // seeks below this frame hint at a slow network
constexpr int EARLY_SEEKS_TOLERATED = 6;
constexpr int WARNING_SECONDS = 60;
constexpr int PLAYER_PLAYING = 1;

const char* const SETTINGS_OWNER = "sequence";
const char* const FALLBACK_SEQUENCE = "fallback.vseq";
const char* const PRIORITIZE_SEQUENCE = "Prioritize Sequence";
const char* const WARN_IF_SEQUENCE_RUNNING = "Warn If Sequence Running";

// Products of frames or seconds and milliseconds are computed in 64 bits and cut to the int range
// here, so a huge value ends at INT_MAX instead of wrapping to a negative time or frame.
int clampToInt(int64_t value) {
    return int(std::clamp<int64_t>(value, INT_MIN, INT_MAX));
}

// A name as a log line may show it: control characters become '?'.
std::string printable(std::string name) {
    // Taking each byte as unsigned char keeps UTF-8 bytes of 0x80 and above as they are; as signed
    // values they would compare below 0x20 and be replaced.
    std::replace_if(name.begin(), name.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; }, '?');
    return name;
}

} // namespace

// Reads both settings once and then lets listeners keep them current. The listeners capture this,
// so they must be gone before the object is. No thread starts here; the first OpenSequenceFile
// with an acceptable name creates the read-ahead thread.
Sequence::Sequence(SequenceEnvironment environment) : env(std::move(environment)), buffer(BUFFER_BYTES) {
    seqData = buffer.data();
    seqData[VYRD_ALWAYS_ON] = 0xFF;
    blankBetweenSequences = getSettingInt("blankBetweenSequences");
    setBridgePrioritySetting(getSetting("bridgeDataPriority"));
    registerSettingsListener(SETTINGS_OWNER, "blankBetweenSequences", [this](const std::string&) {
        blankBetweenSequences = getSettingInt("blankBetweenSequences");
    });
    registerSettingsListener(SETTINGS_OWNER, "bridgeDataPriority", [this](const std::string&) {
        setBridgePrioritySetting(getSetting("bridgeDataPriority"));
    });
}

Sequence::~Sequence() {
    unregisterSettingsListener(SETTINGS_OWNER, "blankBetweenSequences");
    unregisterSettingsListener(SETTINGS_OWNER, "bridgeDataPriority");
    {
        // Set under cacheLock because the read-ahead thread holds that lock from its loop test
        // until its wait begins; the notification below therefore cannot fall between the two. The
        // join then waits out a frame fetch still in progress.
        std::lock_guard<std::mutex> cache(cacheLock);
        shuttingDown = true;
    }
    readAheadCond.notify_all();
    if (readThread.joinable()) {
        readThread.join();
    }
}

// ---- opening, starting, closing ----

int Sequence::OpenSequenceFile(const std::string& filename, int startFrame, int startSecond) {
    // The name is still unchecked at this point, so it reaches the log through printable.
    LogDebug(Loggers::Sequence, "OpenSequenceFile(%s, %d, %d)\n", printable(filename).c_str(), startFrame,
             startSecond);
    if (filename.empty()) {
        LogErr(Loggers::Sequence, "Empty Sequence Filename!\n");
        return 0;
    }
    if (!IsPlainFileName(filename)) {
        LogErr(Loggers::Sequence,
               "Refusing sequence file name \"%s\": it must name a file directly inside the sequences folder, "
               "without '/', '..' or control characters\n",
               printable(filename).c_str());
        return 0;
    }
    std::unique_lock<std::recursive_mutex> lock(sequenceLock);
    // The same file, opened but not yet started, is kept as it is, along with the frames already
    // read ahead for it.
    if (readerOpen && filename == seqFilename && seqStarting != 0) {
        return 1;
    }
    if (IsSequenceRunning()) {
        CloseSequenceFile();
    }
    if (readerOpen) {
        // A file opened but never started is replaced without being closed.
        stopFileEffects();
    }
    // A negative start frame means the beginning, as it does for the reader.
    int startPosition = std::max(startFrame, 0);
    // Carries the old reader out of the locked block, so that its destruction does not keep the
    // output or read-ahead thread waiting for the locks.
    std::unique_ptr<SequenceReader> replaced;
    {
        // Both locks are needed to replace the reader: readerLock waits out a getFrame call in
        // progress, and cacheLock covers the read-ahead loop's own test of the pointer.
        std::lock_guard<std::mutex> readerGuard(readerLock);
        std::lock_guard<std::mutex> cache(cacheLock);
        replaced = std::move(reader);
        readerOpen = false;
        triggers.clear();
        seqStarting = 2;
        readingDone = false;
        // The read-ahead loop fetches lastFrameRead + 1, so the position is stored as one less
        // than the wanted frame: a start at 0 stores -1.
        lastFrameRead = startPosition - 1;
        clearCachesLocked();
        // The frame in the buffer belongs to no file from now on, so nothing
        // of the new file's triggers is mistaken for having passed it.
        lastFrameData.reset();
    }
    replaced.reset();
    seqMSDuration = 0;
    seqMSElapsed = 0;
    seqMSRemaining = 0;
    seqPaused = 0;
    SetChannelOutputFrameNumber(startPosition);
    // One read-ahead thread serves all files: it idles between them and ends in the destructor.
    if (!readThread.joinable()) {
        readThread = std::thread(&Sequence::ReadFramesLoop, this);
    }
    seqFilename = filename;
    publishStatus();

    const bool remote = remoteMode();
    const std::string folder = getVyrMediaDir() + "/sequences/";
    std::string path = folder + filename;
    if (remote) {
        CheckForHostSpecificFile(getSetting("HostName"), path);
    }
    if (!FileExists(path)) {
        // Built before path may turn to the fallback, so when both files are missing the warning
        // names the one that was asked for.
        const std::string warning = "Sequence file " + path + " does not exist\n";
        if (!remote) {
            LogErr(Loggers::Sequence, "Sequence file %s does not exist\n", path.c_str());
            return failOpen(warning);
        }
        LogDebug(Loggers::Sequence, "Sequence file %s does not exist\n", path.c_str());
        path = folder + FALLBACK_SEQUENCE;
        if (!FileExists(path)) {
            LogDebug(Loggers::Sequence, "Fallback Sequence file %s does not exist\n", path.c_str());
            return failOpen(warning);
        }
        // The engine carries the fallback's name from here on, and StartSequence(filename,
        // startFrame) accepts that name as a successful open.
        seqFilename = FALLBACK_SEQUENCE;
        LogDebug(Loggers::Sequence, "Playing Fallback Sequence file %s\n", path.c_str());
    }

    // The packet goes out without sequenceLock, so a slow send does not block threads that need
    // the engine. seqStarting is still 2, which makes ordinary reads return early meanwhile.
    if (env.sendingSync()) {
        lock.unlock();
        env.sendSyncOpen(filename);
        lock.lock();
    }

    std::unique_ptr<SequenceReader> opened = env.openReader(path);
    if (!opened) {
        LogErr(Loggers::Sequence, "Error opening sequence file: %s. VSEQFile::openVSEQFile returned NULL\n",
               path.c_str());
        return failOpen("");
    }
    const int fileStepTime = opened->stepTime();
    const uint32_t fileFrames = opened->frameCount();
    // The step time divides below, for the refresh rate and for the start second, so zero must be
    // turned away first.
    if (fileStepTime <= 0) {
        LogErr(Loggers::Sequence, "Sequence file %s cannot be played: its step time is %d ms\n", path.c_str(),
               fileStepTime);
        return failOpen("");
    }
    if (fileFrames == 0) {
        LogErr(Loggers::Sequence, "Sequence file %s cannot be played: it has no frames\n", path.c_str());
        return failOpen("");
    }
    seqStepTime = fileStepTime;
    seqRefreshRate = 1000.0f / float(fileStepTime);
    // A start second of 0 or more takes the place of startFrame and rounds down to a whole frame:
    // second 3 at 50 ms gives 3 * 1000 / 50 = frame 60, and second 1 at 30 ms gives frame 33,
    // which begins at 990 ms.
    if (startSecond >= 0) {
        startPosition = clampToInt(int64_t(startSecond) * 1000 / fileStepTime);
    }
    // startPosition cannot be negative here, so the cast keeps its value. With 1200 frames, 1199
    // is accepted and 1200 refused.
    if (uint32_t(startPosition) >= fileFrames) {
        LogErr(Loggers::Sequence, "Cannot start sequence file %s at frame %d: its last frame is %u\n", path.c_str(),
               startPosition, fileFrames - 1);
        return failOpen("");
    }
    // The reader still belongs to this call alone, so it is prepared without readerLock before the
    // read-ahead thread can see it.
    opened->prepareRead(*GetOutputRanges(true), uint32_t(startPosition));
    seqMSDuration = clampToInt(int64_t(fileFrames) * fileStepTime);
    seqMSElapsed = 0;
    seqMSRemaining = seqMSDuration;
    SetChannelOutputRefreshRate(seqRefreshRate);
    SequenceTriggers fileTriggers;
    fileTriggers.load(opened->variableHeaders());
    {
        std::lock_guard<std::mutex> readerGuard(readerLock);
        std::lock_guard<std::mutex> cache(cacheLock);
        reader = std::move(opened);
        readerOpen = true;
        frameCount = fileFrames;
        stepTime = fileStepTime;
        // Set a second time because the start second may have moved the position since the caches
        // were first cleared.
        lastFrameRead = startPosition - 1;
        // Marks the frames before the start as already acted on. A file opened at frame 60 begins
        // with 59 here, so the triggers of frames 0 to 59 are not run.
        lastActedFrame = startPosition - 1;
        clearCachesLocked();
        triggers = std::move(fileTriggers);
        // A copy for SendSequenceData, which works under cacheLock and does not hold the
        // sequenceLock that guards seqFilename.
        triggerSequenceName = seqFilename;
        frameSkipCount = 0;
    }
    // Lowered only once reader, frame count and triggers are in place, since this lets the
    // read-ahead thread begin fetching.
    seqStarting = 1;
    readAheadCond.notify_all();
    seqPaused = 0;
    seqSingleStep = 0;
    seqSingleStepBack = 0;
    dataProcessed = false;
    publishStatus();
    // Forced, because an ordinary read returns while seqStarting is not 0. It waits for the first
    // frame for just under one frame time; if the frame comes later, no skip is counted, as the
    // file is not running yet, and the frame stays next in line.
    ReadSequenceData(true);
    LogDebug(Loggers::Sequence, "seqRefreshRate        : %f\n", seqRefreshRate);
    LogDebug(Loggers::Sequence, "seqMSDuration         : %d\n", seqMSDuration);
    LogDebug(Loggers::Sequence, "seqMSRemaining        : %d\n", seqMSRemaining);
    // The output thread takes sequenceLock in ReadSequenceData, so this call's hold ends before
    // that thread is started.
    lock.unlock();
    StartChannelOutputThread();
    return 1;
}

bool Sequence::remoteMode() const {
    return env.mode() == REMOTE_MODE;
}

// Ends an opening that set seqStarting to 2. Back at 0, with no reader installed, ordinary reads
// take the idle path again. The previous file is not restored. Needs sequenceLock, and returns 0
// for the caller to pass on.
int Sequence::failOpen(const std::string& warning) {
    if (!warning.empty()) {
        WarningHolder::AddWarningTimeout(warning, WARNING_SECONDS);
    }
    seqFilename.clear();
    seqStarting = 0;
    publishStatus();
    return 0;
}

// Turns a waiting file into a running one by clearing seqStarting. The name is copied under the
// lock, because the preset is triggered after this call has released its own hold. A file that
// already runs skips the sync packet and the state change, but its preset is triggered again.
bool Sequence::StartSequence() {
    std::string name;
    {
        std::lock_guard<std::recursive_mutex> lock(sequenceLock);
        if (!readerOpen) {
            LogWarn(Loggers::Sequence, "StartSequence(): no sequence file is open, so none is started\n");
            return false;
        }
        if (!IsSequenceRunning()) {
            if (env.sendingSync()) {
                ResetChannelOutputFrameNumber();
                env.sendSyncStart(seqFilename);
            }
            seqStarting = 0;
            publishStatus();
        }
        name = seqFilename;
    }
    StartChannelOutputThread();
    env.triggerPreset("SEQUENCE_STARTED", {{"SEQUENCE_NAME", name}});
    return true;
}

bool Sequence::StartSequence(const std::string& filename, int startFrame) {
    std::lock_guard<std::recursive_mutex> lock(sequenceLock);
    startFrame = std::max(startFrame, 0);
    // Opening reports failure here through the name: failOpen clears seqFilename, so it then
    // matches neither the requested file nor the fallback.
    if (filename != seqFilename) {
        CloseSequenceFile();
        OpenSequenceFile(filename, startFrame, -1);
        if (seqFilename != filename && seqFilename != FALLBACK_SEQUENCE) {
            return false;
        }
    }
    {
        std::lock_guard<std::mutex> cache(cacheLock);
        // Needed for a file that is already current, because that case bypasses the range check in
        // OpenSequenceFile.
        if (readerOpen && uint32_t(startFrame) >= frameCount) {
            LogErr(Loggers::Sequence, "Cannot start sequence file %s at frame %d: its last frame is %u\n",
                   printable(filename).c_str(), startFrame, frameCount - 1);
            return false;
        }
    }
    if (!StartSequence()) {
        return false;
    }
    // The seek has to follow the start, since SeekSequenceFile does nothing unless a sequence is
    // running.
    if (startFrame != 0) {
        SeekSequenceFile(startFrame);
        // A start position is not passed: the frames before it do not act.
        std::lock_guard<std::mutex> cache(cacheLock);
        lastActedFrame = int64_t(startFrame) - 1;
    }
    return true;
}

// Order matters here: the sync stop and the preset need seqFilename before it is cleared, and the
// file's effects are stopped before the reader goes. sequenceLock is recursive because the output
// thread comes here from readNextFrame at the end of a file, already holding it.
void Sequence::CloseSequenceFile() {
    std::lock_guard<std::recursive_mutex> lock(sequenceLock);
    LogDebug(Loggers::Sequence, "CloseSequenceFile() %s\n", seqFilename.c_str());
    if (env.sendingSync()) {
        env.sendSyncStop(seqFilename);
    }
    const bool wasOpen = readerOpen;
    if (wasOpen) {
        stopFileEffects();
    }
    std::unique_ptr<SequenceReader> closed;
    {
        std::lock_guard<std::mutex> readerGuard(readerLock);
        std::lock_guard<std::mutex> cache(cacheLock);
        closed = std::move(reader);
        readerOpen = false;
        triggers.clear();
        // lastFrameData is left alone: if no blanking follows, that frame stays on the outputs and
        // ProcessSequenceData can still restore its raw form.
        clearCachesLocked();
        // Parks the read-ahead thread until the next opening clears the flag.
        readingDone = true;
        lastFrameRead = -1;
    }
    frameLoadedCond.notify_all();
    closed.reset();
    if (wasOpen) {
        env.triggerPreset("SEQUENCE_STOPPED", {{"SEQUENCE_NAME", seqFilename}});
    }
    seqFilename.clear();
    seqPaused = 0;
    publishStatus();
    // Without the setting, blanking happens only if nothing else claims the outputs: no effect
    // runs, the system is not a remote, and the player is not playing.
    if (blankBetweenSequences != 0 ||
        (!env.effectRunning() && !remoteMode() && env.playerStatus() != PLAYER_PLAYING)) {
        SendBlankingData();
    }
}

void Sequence::CloseIfOpen(const std::string& filename) {
    // The name is compared and the file closed under one hold of the lock, so a different file
    // opened by another thread in between cannot be closed by mistake.
    std::lock_guard<std::recursive_mutex> lock(sequenceLock);
    if (filename == seqFilename) {
        CloseSequenceFile();
    }
}

// Uses two atomics and no lock, so SetBridgeData can ask without waiting for a read that holds
// sequenceLock.
bool Sequence::IsSequenceRunning() const {
    return readerOpen && seqStarting == 0;
}

bool Sequence::IsSequenceRunning(const std::string& filename) {
    std::lock_guard<std::recursive_mutex> lock(sequenceLock);
    return seqFilename == filename && IsSequenceRunning();
}

// ---- blanking, processing, sending ----

void Sequence::SendBlankingData() {
    LogDebug(Loggers::Sequence, "SendBlankingData()\n");
    std::this_thread::sleep_for(PAUSE_BEFORE_BLANKING);
    if (env.sendingSync()) {
        env.sendSyncBlanking();
    }
    BlankSequenceData(true);
    // An enabled output thread that accepts the request makes the blank pass itself; otherwise the
    // buffer is processed and sent from the calling thread.
    if (!ChannelOutputThreadIsEnabled() || !RequestChannelOutputPass()) {
        ProcessSequenceData(0);
        SendSequenceData();
    }
}

void Sequence::BlankSequenceData(bool clearBridge) {
    LogExcess(Loggers::Sequence, "BlankSequenceData()\n");
    std::shared_ptr<const OutputRanges> ranges = GetOutputRanges(true);
    // The guard hides the member that is also called buffer, so the channel bytes are reached
    // through seqData here and in the other methods that do this.
    std::lock_guard<std::mutex> buffer(frameDataLock);
    for (const auto& [start, count] : *ranges) {
        if (start < VYRD_MAX_CHANNELS) {
            // Cuts a range at the end of the channels: one that starts 10 below the limit with a
            // count of 20 clears 10 bytes. The test of start above keeps the subtraction from
            // going below zero.
            memset(seqData + start, 0, std::min(count, VYRD_MAX_CHANNELS - start));
        }
    }
    if (clearBridge) {
        bridge.clear(*ranges);
    }
    dataProcessed = false;
    // cacheLock is taken here inside frameDataLock, so code holding cacheLock must release it
    // before taking frameDataLock, as readNextFrame does; the opposite nesting could deadlock.
    std::lock_guard<std::mutex> cache(cacheLock);
    // Without this reset, a later ProcessSequenceData could copy the old raw frame back over the
    // blanked channels.
    lastFrameData.reset();
}

void Sequence::ProcessSequenceData(int ms) {
    std::lock_guard<std::mutex> buffer(frameDataLock);
    if (dataProcessed) {
        // Start again from the raw frame rather than process the processed one.
        Frame raw;
        {
            std::lock_guard<std::mutex> cache(cacheLock);
            // The shared pointer keeps the frame alive after cacheLock is released, so the copy
            // into the buffer does not hold up the read-ahead thread.
            raw = lastFrameData;
        }
        if (raw) {
            raw->readFrame(seqData, VYRD_MAX_CHANNELS);
        }
    }
    // Later steps draw over earlier ones: effects and overlays cover bridge data, and test
    // patterns cover those. PrepareChannelData comes last because it must see the finished
    // channels.
    bridge.mergeInto(seqData, env.nowMs());
    env.modifySequenceData(ms, seqData);
    if (env.effectRunning()) {
        env.overlayEffects(seqData);
    }
    if (env.overlayingVideo()) {
        env.processVideoOverlay(unsigned(ms));
    }
    if (env.overlaysActive()) {
        env.applyOverlays(seqData);
    }
    if (env.channelTesting()) {
        env.overlayTestData(seqData);
    }
    env.modifyChannelData(ms, seqData);
    PrepareChannelData(reinterpret_cast<char*>(seqData));
    dataProcessed = true;
}

void Sequence::SendSequenceData() {
    std::vector<SequenceTriggers::Action> due;
    std::string sequenceName;
    {
        // Held until the effects are changed, so that a close cannot stop
        // the file's effects between their start being decided and made.
        std::lock_guard<std::mutex> actions(actionLock);
        {
            std::lock_guard<std::mutex> cache(cacheLock);
            // Each frame acts once, when it is first passed: not again while
            // it stays in the buffer (paused, repeated for a late reader),
            // and frames jumped over act in order with the frame landed on.
            // A jump back replays the show from there: those frames act
            // again as they are passed.
            if (lastFrameData && int64_t(lastFrameData->frame) != lastActedFrame) {
                const int64_t frame = lastFrameData->frame;
                // With frame 10 acted on last, landing on 13 collects 11, 12 and 13. A jump back
                // to 5 collects from 4, which is frame 5 alone.
                triggers.collect(frame > lastActedFrame ? lastActedFrame : frame - 1, frame, due);
                lastActedFrame = frame;
                // Copied under the lock, as another file may have been opened by the time the
                // presets are triggered.
                sequenceName = due.empty() ? std::string() : triggerSequenceName;
                // Keeps the record that stopFileEffects works from: a start adds an entry, and a
                // stop removes one entry of that name if there is one.
                for (const SequenceTriggers::Action& action : due) {
                    if (action.kind == SequenceTriggers::Action::Kind::StartEffect) {
                        startedEffects.push_back(action.name);
                    } else if (action.kind == SequenceTriggers::Action::Kind::StopEffect) {
                        auto started = std::find(startedEffects.begin(), startedEffects.end(), action.name);
                        if (started != startedEffects.end()) {
                            startedEffects.erase(started);
                        }
                    }
                }
            }
        }
        for (const SequenceTriggers::Action& action : due) {
            if (action.kind == SequenceTriggers::Action::Kind::StartEffect) {
                env.startEffect(action.name);
            } else if (action.kind == SequenceTriggers::Action::Kind::StopEffect) {
                env.stopEffect(action.name);
            }
        }
    }
    // Presets run on the main thread; triggered without the engine's locks,
    // a preset that comes back into the engine cannot deadlock it.
    for (const SequenceTriggers::Action& action : due) {
        if (action.kind == SequenceTriggers::Action::Kind::Preset) {
            env.triggerPreset(action.name, {{"SEQUENCE_NAME", sequenceName}});
        }
    }
    // Held during the send so that no other thread blanks or refills the buffer halfway through.
    std::lock_guard<std::mutex> buffer(frameDataLock);
    SendChannelData(reinterpret_cast<const char*>(seqData));
}

// Takes the list of started effects away under cacheLock and stops them after releasing it.
// Holding actionLock throughout waits out a SendSequenceData that is starting effects, and
// clearing the triggers leaves the next send nothing to start. Callers must not hold readerLock or
// cacheLock.
void Sequence::stopFileEffects() {
    std::lock_guard<std::mutex> actions(actionLock);
    std::vector<std::string> running;
    {
        std::lock_guard<std::mutex> cache(cacheLock);
        running.swap(startedEffects);
        triggers.clear();
    }
    // unique removes only neighbouring duplicates, hence the sort: A, B, A becomes A, B, and each
    // effect is stopped once.
    std::sort(running.begin(), running.end());
    running.erase(std::unique(running.begin(), running.end()), running.end());
    for (const std::string& name : running) {
        env.stopEffect(name);
    }
}

// ---- reading ----

void Sequence::ReadSequenceData(bool force) {
    LogExcess(Loggers::Sequence, "ReadSequenceData()\n");
    std::lock_guard<std::recursive_mutex> lock(sequenceLock);
    // A file that is opening or waiting to start is left alone, so neither a further read nor idle
    // blanking disturbs the first frame in the buffer.
    if (!force && seqStarting != 0) {
        return;
    }
    const bool running = IsSequenceRunning();
    if (running && seqPaused) {
        // exchange takes the request and clears it in one step, so one request moves playback
        // once. Paused without a request, the method returns and the buffer keeps its frame.
        if (seqSingleStep.exchange(0)) {
            readNextFrame();
            return;
        }
        if (!seqSingleStepBack.exchange(0)) {
            return;
        }
        // Continues to readNextFrame below, which takes what stepBack has put at the front of the
        // cache.
        stepBack();
    } else if (!running && !force) {
        blankWhileIdle();
        return;
    }
    idleReadCount = 0;
    readNextFrame();
}

// Has three outcomes: a cached frame goes into the buffer, an empty cache after the last read
// closes the file, and an empty cache with reading still under way repeats the previous frame.
// Cached frames are used up before the end is acted on, so readingDone alone does not cut playback
// short.
void Sequence::readNextFrame() {
    std::unique_lock<std::mutex> cache(cacheLock);
    if (frameCache.empty() && !readingDone) {
        readAheadCond.notify_all();
        // Waits up to one millisecond less than a frame time, 49 ms at a 50 ms step; max keeps a
        // very short step from giving a negative wait.
        frameLoadedCond.wait_for(cache, std::chrono::milliseconds(std::max(stepTime - 1, 0)),
                                 [this] { return !frameCache.empty() || readingDone; });
    }
    if (!frameCache.empty()) {
        Frame frame = std::move(frameCache.front());
        frameCache.pop_front();
        // Trimmed before the push, so the list holds at most 21 frames: 20 earlier ones and the
        // current one.
        if (playedFrames.size() > PLAYED_FRAMES_KEPT) {
            playedFrames.pop_front();
        }
        playedFrames.push_back(frame);
        lastFrameData = frame;
        cache.unlock();
        readAheadCond.notify_all();
        {
            std::lock_guard<std::mutex> buffer(frameDataLock);
            frame->readFrame(seqData, VYRD_MAX_CHANNELS);
            dataProcessed = false;
        }
        SetChannelOutputFrameNumber(int(frame->frame));
        // Frame 100 at 50 ms gives 5000 ms elapsed; in a file of 1200 frames, 60000 - 5000 = 55000
        // ms remain.
        seqMSElapsed = clampToInt(int64_t(frame->frame) * seqStepTime);
        seqMSRemaining = seqMSDuration - seqMSElapsed;
        publishPosition();
        return;
    }
    if (readingDone) {
        // CloseSequenceFile locks cacheLock itself, and that mutex is not recursive, so it has to
        // be free before the call.
        cache.unlock();
        seqMSElapsed = seqMSDuration;
        seqMSRemaining = 0;
        publishPosition();
        CloseSequenceFile();
        return;
    }
    // The reader is late: the previous frame goes out once more, and while
    // the sequence plays the reader leaves out one frame after the one it is
    // fetching, so that playback keeps its time without dropping that frame.
    if (IsSequenceRunning()) {
        pendingSkips++;
    }
    Frame previous;
    if (!playedFrames.empty()) {
        previous = playedFrames.back();
        lastFrameData = previous;
    }
    cache.unlock();
    readAheadCond.notify_all();
    if (previous) {
        std::lock_guard<std::mutex> buffer(frameDataLock);
        previous->readFrame(seqData, VYRD_MAX_CHANNELS);
        dataProcessed = false;
    }
}

void Sequence::stepBack() {
    std::lock_guard<std::mutex> cache(cacheLock);
    if (!playedFrames.empty()) {
        // The next read takes the current frame again.
        frameCache.push_front(std::move(playedFrames.back()));
        playedFrames.pop_back();
        return;
    }
    // With nothing played, reading restarts one frame before the front of the cache: front 50
    // stores 48, so 49 is fetched next. The lower limit of -1 makes frame 0 the earliest. This
    // must be worked out before the caches are cleared.
    lastFrameRead = frameCache.empty() ? -1 : std::max(-1, int(frameCache.front()->frame) - 2);
    clearCachesLocked();
    readAheadCond.notify_all();
}

void Sequence::blankWhileIdle() {
    if (blankBetweenSequences != 0) {
        // Passing false keeps received bridge data, which ProcessSequenceData then merges over the
        // blanked channels.
        BlankSequenceData(false);
        return;
    }
    if (remoteMode()) {
        // Remote systems wait a little for the master's next sequence.
        if (idleReadCount > REMOTE_IDLE_PASSES_BEFORE_BLANKING) {
            BlankSequenceData(false);
        } else {
            idleReadCount++;
        }
        return;
    }
    if (IsPlayerMode(env.mode()) && env.playerStatus() == 0) {
        BlankSequenceData(false);
    }
}

void Sequence::SeekSequenceFile(int frame) {
    LogDebug(Loggers::Sequence, "SeekSequenceFile(%d)\n", frame);
    {
        std::lock_guard<std::recursive_mutex> lock(sequenceLock);
        if (!IsSequenceRunning()) {
            LogDebug(Loggers::Sequence, "No sequence is running\n");
            return;
        }
    }
    const bool remote = remoteMode();
    bool warnSlowNetwork = false;
    {
        std::lock_guard<std::mutex> cache(cacheLock);
        // With 8 to 10 played and 11 to 13 cached, a seek to 12 first puts 8 to 10 back in front,
        // then drops 8 to 11 and finds 12 at the front. A seek to 10 finds the current frame again
        // in the same way.
        while (!playedFrames.empty() && int64_t(playedFrames.back()->frame) <= frame) {
            frameCache.push_front(std::move(playedFrames.back()));
            playedFrames.pop_back();
        }
        while (!frameCache.empty() && int64_t(frameCache.front()->frame) < frame) {
            frameCache.pop_front();
        }
        // On a hit the read position and generation stay as they are, so a frame being fetched
        // still joins the end of the cached run.
        const bool targetCached = !frameCache.empty() && int64_t(frameCache.front()->frame) == frame;
        if (!targetCached) {
            if (!frameCache.empty()) {
                clearCachesLocked();
            }
            LogDebug(Loggers::Sequence, "Seeking to %d.   Last read is %d\n", frame, lastFrameRead.load());
            lastFrameRead = frame - 1;
            readGeneration++;
            pendingSkips = 0;
            if (remote && frame < EARLY_SEEK_LIMIT) {
                // Counts only seeks the cache could not serve, below frame 100 on a remote. The
                // seventh since the file was opened is the first to warn.
                warnSlowNetwork = ++frameSkipCount > EARLY_SEEKS_TOLERATED;
            }
        }
    }
    readAheadCond.notify_all();
    if (warnSlowNetwork) {
        WarningHolder::AddWarning("Multiple Frame Skips During Playback - Likely Slow Network");
    }
}

// Skips counted for the old position mean nothing at a new one, so they go too. lastFrameRead is
// not touched; callers that move the position set it themselves.
void Sequence::clearCachesLocked() {
    frameCache.clear();
    playedFrames.clear();
    readGeneration++;
    pendingSkips = 0;
}

// Holds cacheLock while deciding what to fetch and releases it for the fetch, the waits and the
// pauses, so whatever was learned before a release may be out of date afterwards.
void Sequence::ReadFramesLoop() {
    SetThreadName("VYR-ReadFrames");
    std::unique_lock<std::mutex> cache(cacheLock);
    while (!shuttingDown) {
        if (frameCache.size() >= READ_AHEAD_FRAMES || seqStarting > 1 || !reader || readingDone) {
            // The timeout limits the cost of a missed wake-up to 25 ms: seqStarting changes
            // outside cacheLock, so its notification can arrive just before this wait begins.
            readAheadCond.wait_for(cache, IDLE_READER_WAIT);
            continue;
        }
        // If playback misses one pass while 11 is being fetched, 11 is still cached and
        // lastFrameRead becomes 11; the skip then moves it to 12, and 13 is fetched next. If 11
        // fails instead, lastFrameRead goes from 10 to 11 and 12 is tried.
        lastFrameRead += pendingSkips;
        pendingSkips = 0;
        const int next = lastFrameRead + 1;
        if (next < 0 || uint32_t(next) >= frameCount) {
            // In a file of 1200 frames this happens when next is 1200. Waking the output thread
            // lets it see the end without waiting out its timeout.
            readingDone = true;
            cache.unlock();
            frameLoadedCond.notify_all();
            std::this_thread::sleep_for(PAUSE_AFTER_FRAME);
            cache.lock();
            continue;
        }
        // Noted before the lock is released, to be compared once the fetch is done.
        const uint64_t generation = readGeneration;
        const int retryMs = stepTime;
        cache.unlock();

        // The reader is called only under readerLock, never under cacheLock,
        // so that slow storage never holds up the output thread's frames.
        std::unique_ptr<SequenceReader::FrameData> fetched;
        const uint64_t t0 = GetTimeMS();
        uint64_t t1 = 0;
        uint64_t t2 = 0;
        {
            std::lock_guard<std::mutex> readerGuard(readerLock);
            t1 = GetTimeMS();
            // Tested again because a close may have taken the reader between the release of
            // cacheLock and the taking of readerLock. A newly opened file may also have replaced
            // it, and the generation check below then discards the frame.
            if (reader) {
                fetched = reader->getFrame(uint32_t(next));
            }
            t2 = GetTimeMS();
        }
        const uint64_t t3 = GetTimeMS();
        if (!fetched || t3 - t0 > SLOW_READ_MS) {
            LogDebug(Loggers::Sequence,
                     "Problem reading frame %d:   %X    Time: %d ms     Last: %d     Lock: %d   GetFrame: %d   "
                     "Unlock: %d\n",
                     next, unsigned(reinterpret_cast<uintptr_t>(fetched.get())), int(t3 - t0),
                     lastFrameRead.load(), int(t1 - t0), int(t2 - t1), int(t3 - t2));
        }

        cache.lock();
        if (readGeneration != generation) {
            continue;  // a seek, open or close came meanwhile: the frame is not wanted
        }
        if (fetched) {
            lastFrameRead = next;
            frameCache.push_back(Frame(std::move(fetched)));
            cache.unlock();
            frameLoadedCond.notify_all();
            std::this_thread::sleep_for(PAUSE_AFTER_FRAME);
            cache.lock();
        } else if (pendingSkips == 0) {
            // Try the frame again a frame time later, or as soon as playback
            // moves on without it, rather than spin on a frame that fails.
            readAheadCond.wait_for(cache, std::chrono::milliseconds(retryMs));
        }
    }
}

// ---- bridge data ----

void Sequence::SetBridgeData(const uint8_t* data, int startChannel, int length, uint64_t expireMs) {
    if (IsSequenceRunning()) {
        // The warning comes before the drop because the setting that warns also drops the data,
        // and the return would otherwise skip it.
        if (warnBridgeWhileRunning) {
            WarningHolder::AddWarningTimeout("Received bridging data while sequence is running.", WARNING_SECONDS);
        }
        if (ignoreBridgeWhileRunning) {
            return;
        }
    }
    if (bridge.store(data, startChannel, length, expireMs)) {
        // Once per received packet: a release store is enough, as the
        // bridge's lock publishes the data itself, and it costs no locked
        // instruction.
        dataProcessed.store(false, std::memory_order_release);
    }
}

bool Sequence::hasBridgeData() const {
    return bridge.hasRanges();
}

void Sequence::setBridgePrioritySetting(const std::string& value) {
    // "Warn If Sequence Running" sets both flags, "Prioritize Sequence" only the one that drops
    // data. Other values clear both, so bridge data is merged over a running sequence.
    warnBridgeWhileRunning = value == WARN_IF_SEQUENCE_RUNNING;
    ignoreBridgeWhileRunning = value == PRIORITIZE_SEQUENCE || value == WARN_IF_SEQUENCE_RUNNING;
}

// ---- published status ----

void Sequence::publishStatus() {
    // Built completely before statusLock is taken, so readers wait only for a move and do not see
    // fields of two different states. Reads the engine's own fields, so the caller holds
    // sequenceLock.
    StatusSnapshot snapshot;
    snapshot.running = IsSequenceRunning();
    snapshot.filename = seqFilename;
    snapshot.msElapsed = seqMSElapsed;
    snapshot.msRemaining = seqMSRemaining;
    snapshot.msDuration = seqMSDuration;
    snapshot.stepTime = seqStepTime;
    snapshot.refreshRate = seqRefreshRate;
    PublishStatusSnapshot(std::move(snapshot));
}

// Runs for each frame taken from the cache, so it updates two integers in place and avoids copying
// the file name.
void Sequence::publishPosition() {
    std::lock_guard<std::mutex> guard(statusLock);
    status.msElapsed = seqMSElapsed;
    status.msRemaining = seqMSRemaining;
}

Sequence::StatusSnapshot Sequence::GetStatusSnapshot() const {
    std::lock_guard<std::mutex> guard(statusLock);
    return status;
}

bool Sequence::TryGetStatusSnapshot(StatusSnapshot& out) const {
    // Gives up at once if the lock is taken, and out is then left unchanged. A crash handler that
    // waited could hang on a lock held by the very thread that crashed.
    std::unique_lock<std::mutex> guard(statusLock, std::try_to_lock);
    if (!guard.owns_lock()) {
        return false;
    }
    out = status;
    return true;
}

void Sequence::PublishStatusSnapshot(StatusSnapshot snapshot) {
    std::lock_guard<std::mutex> guard(statusLock);
    status = std::move(snapshot);
}

// ---- output demand ----

bool OutputNeeded(const Sequence* engine, const OutputRequests& requests) {
    // The plain flags are tested first, so they give an answer even when engine is null.
    if (requests.alwaysTransmit || requests.forced) {
        return true;
    }
    if (!engine) {
        return false;
    }
    const SequenceEnvironment& env = engine->environment();
    // Running effects and overlay video count only when the caller sets effectsAndVideo; the other
    // three sources count for every caller.
    return env.overlaysActive() || env.channelTesting() || engine->hasBridgeData() ||
           (requests.effectsAndVideo && (env.effectRunning() || env.overlayingVideo()));
}
