/*
 * Plays sequence files over the channel buffer and keeps file work off the thread that draws. A
 * start opens its file on the caller's thread or, when queued, on the effects thread; both ways
 * end in publishLocked(), which appends to running_. overlay() draws that list in order and moves
 * finished effects to retired_, which readLoop() empties before it reads frames ahead. lock_
 * guards the lists and flags they share, and wake_ tells the effects thread to look at them again.
 * Starts are refused before init() and after close(). The commands and free functions at the end
 * work on Effects::INSTANCE.
 */
#include "effects.h"

#include <pthread.h>

#include <charconv>
#include <utility>

#include "SequenceEffect.h"
#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "channeloutput/ChannelLimits.h"
#include "channeloutput/channeloutputthread.h"
#include "commands/Commands.h"

// Construction stores the two functions and nothing more; the thread does not exist until init().
Effects Effects::INSTANCE(GetTimeMS, StartChannelOutputThread);

namespace {

const std::string EFFECT_EXTENSION = ".vseq";

// "glow" and "glow.vseq" give the same path, since the extension is added only when it is absent.
std::string effectPath(const std::string& name) {
    return getVyrMediaDir() + "/effects/" + name + (endsWith(name, EFFECT_EXTENSION) ? "" : EFFECT_EXTENSION);
}

} // namespace

Effects::Effects(std::function<uint64_t()> clockMs, std::function<void()> outputWanted) :
    clockMs_(std::move(clockMs)), outputWanted_(std::move(outputWanted)) {}

// Destroying a std::thread that is still joinable ends the process, so the thread is joined first.
// After an earlier close() this finds nothing left to do.
Effects::~Effects() {
    close();
}

void Effects::init() {
    std::lock_guard<std::mutex> guard(lock_);
    // A second init() without a close() between must not assign over the running thread, which
    // would end the process.
    if (thread_.joinable()) {
        return;
    }
    accepting_ = true;
    // An earlier close() leaves this true; unless it is reset, the new thread would leave its loop
    // at once.
    stopping_ = false;
    thread_ = std::thread([this] { readLoop(); });
}

void Effects::close() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Besides refusing new starts, this makes publishLocked() turn away an effect whose file
        // is being opened right now.
        accepting_ = false;
        stopping_ = true;
    }
    wake_.notify_all();
    // Joined without holding lock_, because readLoop() needs the lock to see stopping_ and the two
    // would wait for each other forever. The lists are emptied only afterwards, as the thread may
    // still be reading through pointers into running_.
    if (thread_.joinable()) {
        thread_.join();
    }
    std::vector<std::unique_ptr<SequenceEffect>> dropped;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Swapped into a local declared outside this block, so the running effects are destroyed
        // after the lock is released.
        dropped.swap(running_);
        retired_.clear();
        queued_.clear();
    }
}

// Uses no shared state and is called without lock_, so a slow open does not hold up overlay(). A
// null result means the reason has been logged.
std::unique_ptr<SequenceEffect> Effects::openEffect(int id, const std::string& name, int startChannel, int repeat) {
    if (!IsPlainFileName(name)) {
        LogErr(Loggers::Effect, "Effect '%s' not started: the name must be a file name in %s/effects\n",
               escapeForLog(name).c_str(), getVyrMediaDir().c_str());
        return nullptr;
    }
    // The negative test comes first because the cast would turn -1 into a huge number. 0 passes
    // and is placed like 1.
    if (startChannel < 0 || uint32_t(startChannel) > VYRD_MAX_CHANNELS) {
        LogErr(Loggers::Effect, "Effect '%s' not started: start channel %d is outside 1 to %u\n",
               escapeForLog(name).c_str(), startChannel, VYRD_MAX_CHANNELS);
        return nullptr;
    }
    const std::string path = effectPath(name);
    SequenceEffect::Placement placement;
    // Turns the count from 1 into an offset from 0: start channel 11 gives 10, while 1 and 0 both
    // give 0.
    placement.firstChannel = startChannel > 0 ? uint32_t(startChannel - 1) : 0;
    placement.repeat = repeat != 0;
    std::unique_ptr<SequenceEffect> effect = SequenceEffect::open(id, name, path, placement);
    if (!effect) {
        LogErr(Loggers::Effect, "Effect '%s' not started: %s is missing or not a playable sequence file\n",
               escapeForLog(name).c_str(), escapeForLog(path).c_str());
    }
    return effect;
}

bool Effects::acceptingLocked(const std::string& name) const {
    if (!accepting_) {
        LogErr(Loggers::Effect, "Effect '%s' not started: effects are not running\n", escapeForLog(name).c_str());
    }
    return accepting_;
}

// accepting_ is checked twice, before the open to spare the file work and again in
// publishLocked(), because close() may run while the lock is free.
int Effects::start(const std::string& name, int startChannel, int repeat) {
    int id = 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!acceptingLocked(name)) {
            return -1;
        }
        // The id is taken before the file is opened, so a failed start uses one up: after id 1 and
        // a failure, the next effect gets 3.
        id = ++lastId_;
    }
    std::unique_ptr<SequenceEffect> effect = openEffect(id, name, startChannel, repeat);
    if (!effect) {
        return -1;
    }
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!publishLocked(std::move(effect))) {
            return -1;
        }
    }
    wake_.notify_all();
    // Called after lock_ is released: the mutex is not recursive, so a path from here back into
    // this class would otherwise deadlock.
    outputWanted_();
    return id;
}

bool Effects::publishLocked(std::unique_ptr<SequenceEffect> effect) {
    if (!accepting_) {
        LogErr(Loggers::Effect, "Effect '%s' not started: effects closed while it opened\n",
               escapeForLog(effect->name()).c_str());
        return false;
    }
    LogInfo(Loggers::Effect, "Effect '%s' started, id %d\n", escapeForLog(effect->name()).c_str(), effect->id());
    // Appending at the end is what puts later starts on top, since overlay() draws from front to
    // back.
    running_.push_back(std::move(effect));
    // Asks the effects thread for the first frames. As a flag under the lock it survives a notify
    // sent while that thread is busy.
    readWanted_ = true;
    return true;
}

void Effects::queueStart(const std::string& name, int startChannel, int repeat) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!acceptingLocked(name)) {
            return;
        }
        // The ticket tells apart two queued starts with the same name, which startQueued() relies
        // on after it has let go of the lock.
        queued_.push_back({++lastTicket_, name, startChannel, repeat});
    }
    wake_.notify_all();
}

bool Effects::stop(const std::string& name) {
    bool found = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // A start whose file is being opened is still in this queue, so it is dropped here too;
        // startQueued() then finds its ticket gone.
        for (auto it = queued_.begin(); it != queued_.end();) {
            if (it->name == name) {
                it = queued_.erase(it);
                found = true;
            } else {
                ++it;
            }
        }
        for (auto it = running_.begin(); it != running_.end();) {
            if ((*it)->name() == name) {
                LogInfo(Loggers::Effect, "Effect '%s' stopped, id %d\n", escapeForLog(name).c_str(), (*it)->id());
                // Moved, not destroyed: readLoop() may be inside readAhead() on this effect
                // through a raw pointer.
                retired_.push_back(std::move(*it));
                it = running_.erase(it);
                found = true;
            } else {
                ++it;
            }
        }
    }
    if (!found) {
        LogDebug(Loggers::Effect, "No effect '%s' to stop\n", escapeForLog(name).c_str());
    }
    wake_.notify_all();
    return found;
}

bool Effects::running() const {
    std::lock_guard<std::mutex> guard(lock_);
    return !running_.empty();
}

Json::Value Effects::runningJson() const {
    Json::Value list(Json::arrayValue);
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& effect : running_) {
        list.append(effect->toJson());
    }
    return list;
}

int Effects::overlay(uint8_t* channels) {
    int drawn = 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // One time for the whole frame, so all effects are drawn for the same moment.
        const uint64_t now = clockMs_();
        for (auto it = running_.begin(); it != running_.end();) {
            // A false result means the effect is over. The lock is held during the drawing, so
            // stop() cannot take an effect away halfway.
            if ((*it)->draw(channels, VYRD_MAX_CHANNELS, now)) {
                drawn++;
                ++it;
                continue;
            }
            LogInfo(Loggers::Effect, "Effect '%s' ended, id %d\n", escapeForLog((*it)->name()).c_str(), (*it)->id());
            retired_.push_back(std::move(*it));
            it = running_.erase(it);
        }
        // Set on every output frame, so the read-ahead gets a new round after each drawing.
        readWanted_ = true;
    }
    wake_.notify_all();
    return drawn;
}

void Effects::startQueued(std::unique_lock<std::mutex>& held) {
    // Copied, while the entry stays at the front of the queue so that stop() can still find and
    // remove it during the open.
    const QueuedStart request = queued_.front();
    const int id = ++lastId_;
    held.unlock();
    std::unique_ptr<SequenceEffect> effect = openEffect(id, request.name, request.startChannel, request.repeat);
    held.lock();
    // A stop meanwhile took the start off the queue: it must not run.
    if (queued_.empty() || queued_.front().ticket != request.ticket) {
        if (effect) {
            retired_.push_back(std::move(effect));
        }
        return;
    }
    queued_.pop_front();
    if (effect) {
        publishLocked(std::move(effect));
    }
}

void Effects::readLoop() {
    pthread_setname_np(pthread_self(), "VYR-Effects");
    std::unique_lock<std::mutex> held(lock_);
    while (!stopping_) {
        // Queued starts go first, one per round, so stopping_ is looked at between two files.
        if (!queued_.empty()) {
            startQueued(held);
            continue;
        }
        std::vector<std::unique_ptr<SequenceEffect>> ended;
        // Taken over under the lock but destroyed by ended.clear() after the unlock, so closing
        // files does not block drawing.
        ended.swap(retired_);
        // Effects leave running_ only into retired_, which this thread
        // alone empties: the pointers stay valid until the next round.
        std::vector<SequenceEffect*> reading;
        for (const auto& effect : running_) {
            reading.push_back(effect.get());
        }
        // Cleared before the unlock: a request that arrives during the reading stays set and makes
        // the wait below return at once. Cleared afterwards, it would be lost.
        readWanted_ = false;
        held.unlock();
        ended.clear();
        // One frame for each effect in turn, so that no effect waits for
        // the others to fill up.
        for (bool fetched = true; fetched;) {
            fetched = false;
            for (SequenceEffect* effect : reading) {
                // readAhead() stands on the left because || would skip the call once fetched is
                // true. The rounds end when no effect has fetched a frame.
                fetched = effect->readAhead() || fetched;
            }
        }
        held.lock();
        wake_.wait(held, [this] { return stopping_ || readWanted_ || !queued_.empty() || !retired_.empty(); });
    }
}

namespace {

// Accepts a decimal number that fills the whole text: "12" and "-3" pass, while "12x", "+5", " 5",
// an empty text and values outside int fail.
bool parseInt(const std::string& text, int& value) {
    const char* end = text.data() + text.size();
    auto [ptr, error] = std::from_chars(text.data(), end, value);
    return !text.empty() && error == std::errc() && ptr == end;
}

// "Effect Start": effect name, start channel (from 1; 0 or absent for 1),
// repeat ("true" or "1" repeats until stopped).
class EffectStartCommand : public Command {
public:
    EffectStartCommand() : Command("Effect Start", "Starts an effect sequence from <media>/effects") {
        args.emplace_back("effect", "string", "Effect");
        args.emplace_back("startChannel", "int", "Start Channel", true).setDefaultValue("1");
        args.emplace_back("repeat", "bool", "Repeat until stopped", true).setDefaultValue("false");
    }

    std::unique_ptr<Result> run(const std::vector<std::string>& values) override {
        if (values.empty() || values[0].empty()) {
            return std::make_unique<ErrorResult>("Effect Start needs the name of an effect");
        }
        // Stays 0 when the argument is absent or empty, which openEffect() places at channel 1.
        int startChannel = 0;
        if (values.size() > 1 && !values[1].empty() && !parseInt(values[1], startChannel)) {
            return std::make_unique<ErrorResult>("Effect Start: the start channel must be a whole number, not '" +
                                                 values[1] + "'");
        }
        const std::string repeat = values.size() > 2 ? toLowerCopy(values[2]) : "";
        if (repeat != "" && repeat != "true" && repeat != "false" && repeat != "1" && repeat != "0") {
            return std::make_unique<ErrorResult>("Effect Start: repeat must be true or false, not '" + values[2] +
                                                 "'");
        }
        const int id = StartEffect(values[0], startChannel, repeat == "true" || repeat == "1", false);
        // StartEffect() gives -1 for every kind of failure, so the answer can only point to the
        // log.
        if (id < 0) {
            return std::make_unique<ErrorResult>("Effect '" + values[0] + "' could not start; the log says why");
        }
        return std::make_unique<Result>("Effect '" + values[0] + "' started, id " + std::to_string(id));
    }
};

// "Effect Stop": stops every running effect of the name.
class EffectStopCommand : public Command {
public:
    EffectStopCommand() : Command("Effect Stop", "Stops an effect") {
        args.emplace_back("effect", "string", "Effect");
    }

    std::unique_ptr<Result> run(const std::vector<std::string>& values) override {
        if (values.empty() || values[0].empty()) {
            return std::make_unique<ErrorResult>("Effect Stop needs the name of an effect");
        }
        // Dropping a start that was still queued counts as success as well.
        if (!StopEffect(values[0])) {
            return std::make_unique<ErrorResult>("No effect '" + values[0] + "' is running");
        }
        return std::make_unique<Result>("Effect '" + values[0] + "' stopped");
    }
};

// Must match the names the two constructors register, because CloseEffects() removes the commands
// by these texts.
const char* const EFFECT_COMMANDS[] = {"Effect Start", "Effect Stop"};

} // namespace

void InitEffects() {
    // The thread comes first, so a command that arrives right after its registration is not
    // refused. CloseEffects() goes the opposite way.
    Effects::INSTANCE.init();
    CommandManager::INSTANCE.addCommand(std::make_unique<EffectStartCommand>());
    CommandManager::INSTANCE.addCommand(std::make_unique<EffectStopCommand>());
}

void CloseEffects() {
    for (const char* name : EFFECT_COMMANDS) {
        CommandManager::INSTANCE.removeCommand(name);
    }
    Effects::INSTANCE.close();
}

bool IsEffectRunning() {
    return Effects::INSTANCE.running();
}

Json::Value GetRunningEffectsJson() {
    return Effects::INSTANCE.runningJson();
}

int StartEffect(const std::string& name, int startChannel, int repeat, bool /*flag*/) {
    return Effects::INSTANCE.start(name, startChannel, repeat);
}

void QueueStartEffect(const std::string& name, int startChannel, int repeat) {
    Effects::INSTANCE.queueStart(name, startChannel, repeat);
}

bool StopEffect(const std::string& name) {
    return Effects::INSTANCE.stop(name);
}

int OverlayEffects(uint8_t* channelData) {
    return Effects::INSTANCE.overlay(channelData);
}
