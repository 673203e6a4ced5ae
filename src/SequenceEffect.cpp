#include "SequenceEffect.h"

#include <utility>

#include "base/log.h"
#include "base/strings.h"

std::unique_ptr<SequenceEffect> SequenceEffect::open(int id, const std::string& name, const std::string& path,
                                                     Placement placement) {
    std::unique_ptr<VSEQFile> file = VSEQFile::open(path);
    if (!file) {
        return nullptr;
    }
    file->prepareRead({}, 0);
    std::unique_ptr<SequenceEffect> effect(new SequenceEffect(id, name, placement, std::move(file)));
    // The first frame is read here, so that the effect shows from its first
    // draw on; a file whose first frame does not read is not started.
    return effect->readAhead() ? std::move(effect) : nullptr;
}

SequenceEffect::SequenceEffect(int id, std::string name, Placement placement, std::unique_ptr<VSEQFile> file) :
    id_(id), name_(std::move(name)), placement_(placement), frameCount_(file->getNumFrames()),
    stepMs_(uint32_t(file->getStepTime())), channelCount_(file->getChannelCount()), file_(std::move(file)) {}

Json::Value SequenceEffect::toJson() const {
    Json::Value json;
    json["id"] = id_;
    json["name"] = name_;
    json["startChannel"] = Json::Int(placement_.firstChannel + 1);
    json["channelCount"] = Json::Int(channelCount_);
    json["repeat"] = placement_.repeat;
    return json;
}

bool SequenceEffect::plays(uint64_t index) const {
    return placement_.repeat || index < frameCount_;
}

bool SequenceEffect::draw(uint8_t* channels, uint32_t channelCount, uint64_t nowMs) {
    std::lock_guard<std::mutex> guard(lock_);
    if (failed_) {
        return false;
    }
    if (!firstDrawMs_) {
        firstDrawMs_ = nowMs;
    }
    const uint64_t due = nowMs > *firstDrawMs_ ? (nowMs - *firstDrawMs_) / stepMs_ : 0;
    if (!plays(due)) {
        return false;
    }
    while (!ahead_.empty() && ahead_.front().index <= due) {
        shown_ = std::move(ahead_.front().frame);
        ahead_.pop_front();
    }
    // A late reader goes on from the frame due now, leaving out those whose
    // time has passed.
    nextRead_ = std::max(nextRead_, due);
    if (shown_ && placement_.firstChannel < channelCount) {
        shown_->readFrame(channels + placement_.firstChannel, channelCount - placement_.firstChannel);
    }
    return true;
}

bool SequenceEffect::readAhead() {
    uint64_t index = 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (failed_ || ahead_.size() >= READ_AHEAD_FRAMES || !plays(nextRead_)) {
            return false;
        }
        index = nextRead_++;
    }
    std::unique_ptr<VSEQFile::FrameData> frame(file_->getFrame(uint32_t(index % frameCount_)));
    std::lock_guard<std::mutex> guard(lock_);
    if (!frame) {
        // The reader has logged why; a file that fails once would fail on
        // every repeat, so the effect ends instead of flickering.
        LogErr(Loggers::Effect, "Effect '%s' (id %d) stopped: frame %u of its file could not be read\n",
               escapeForLog(name_).c_str(), id_, uint32_t(index % frameCount_));
        failed_ = true;
        return false;
    }
    ahead_.push_back({index, std::move(frame)});
    return true;
}
