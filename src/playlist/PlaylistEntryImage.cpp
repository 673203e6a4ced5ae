/*
 * Prepares pictures on a worker thread and copies them into a pixel overlay model when the
 * playlist plays the entry. Init checks the configuration, sizes the buffer and starts PrepLoop,
 * which sleeps on `wake` until lookRequested is set and then lets PrepImage fill `picture`.
 * StartPlaying or a later Process passes a prepared picture to DrawLocked, which at once asks the
 * thread for the next one. The flags, the buffer and both names are shared under `lock`; the file
 * list and the preparer belong to the thread once it runs.
 */
#include "playlist/PlaylistEntryImage.h"

#include <cstdint>
#include <ctime>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/process.h"
#include "base/strings.h"
#include "overlays/PixelOverlayManager.h"
#include "playlist/ImageFileList.h"
#include "playlist/ImagePreparer.h"
#include "playlist/PlaylistEntryFactory.h"

namespace {

const PlaylistEntryRegistration registration("image", [](Playlist* playlist, PlaylistEntryBase* parent) {
    return std::make_unique<PlaylistEntryImage>(playlist, parent);
});

} // namespace

PlaylistEntryImage::PlaylistEntryImage(Playlist* playlist, PlaylistEntryBase* parent)
    : PlaylistEntryBase(playlist, parent) {
    LogDebug(Loggers::Playlist, "PlaylistEntryImage::PlaylistEntryImage()\n");
    m_type = "image";
}

PlaylistEntryImage::~PlaylistEntryImage() {
    {
        // Changed under the lock so that PrepLoop cannot test the flag, miss the notification and
        // then sleep for ever. A picture in preparation is finished first, since join waits for
        // it.
        std::lock_guard<std::mutex> guard(lock);
        running = false;
    }
    wake.notify_one();
    // A failed Init started no thread.
    if (thread.joinable()) {
        thread.join();
    }
    if (switchedModelOn) {
        if (PixelOverlayModel* model = PixelOverlayManager::INSTANCE.getModel(modelName)) {
            model->clear();
            model->setState(PixelOverlayState::Disabled);
        }
    }
}

int PlaylistEntryImage::Init(const Json::Value& config) {
    try {
        modelName = jsonString(config, "modelName", "");
        imagePath = jsonString(config, "imagePath", "");
    } catch (const JsonTypeError& e) {
        LogErr(Loggers::Playlist, "Image entry: %s\n", e.what());
        return 0;
    }
    if (modelName.empty()) {
        LogErr(Loggers::Playlist, "Empty Pixel Overlay Model name\n");
        return 0;
    }
    PixelOverlayModel* model = PixelOverlayManager::INSTANCE.getModel(modelName);
    if (!model) {
        LogErr(Loggers::Playlist, "Invalid Pixel Overlay Model: '%s'\n", escapeForLog(modelName).c_str());
        return 0;
    }
    if (!config.isMember("imagePath")) {
        LogErr(Loggers::Playlist, "Missing imagePath\n");
        return 0;
    }
    modelWidth = model->getWidth();
    modelHeight = model->getHeight();
    if (model->getState() == PixelOverlayState::Disabled) {
        model->setState(PixelOverlayState::Enabled);
        switchedModelOn = true;
    }

    fullImagePath = startsWith(imagePath, "/") ? imagePath : getVyrMediaDir() + "/images/" + imagePath;
    // The address is added so that entries initialised within the same second get different seeds.
    const unsigned seed = unsigned(std::time(nullptr)) + unsigned(reinterpret_cast<uintptr_t>(this));
    files = std::make_unique<ImageFileList>(fullImagePath, seed);
    preparer = std::make_unique<ImagePreparer>(modelWidth, modelHeight, getVyrMediaDir() + "/cache");
    picture.assign(size_t(modelWidth) * modelHeight * 3, 0);
    // Both flags are set before the thread exists: without running, PrepLoop would return at once,
    // and lookRequested makes it prepare the first picture without a notification.
    running = true;
    lookRequested = true;
    thread = std::thread(&PlaylistEntryImage::PrepLoop, this);
    return PlaylistEntryBase::Init(config);
}

void PlaylistEntryImage::DrawLocked() {
    PixelOverlayModel* model = PixelOverlayManager::INSTANCE.getModel(modelName);
    if (!model) {
        LogErr(Loggers::Playlist, "Invalid Pixel Overlay Model: '%s'\n", escapeForLog(modelName).c_str());
        return;
    }
    // setData gets a pointer but no length, so a buffer made for other dimensions must not reach
    // it.
    if (model->getWidth() != modelWidth || model->getHeight() != modelHeight) {
        LogWarn(Loggers::Playlist,
                "Pixel Overlay Model '%s' is %dx%d now, not %dx%d as when the playlist was loaded; the image is not "
                "drawn until the playlist is loaded again\n",
                escapeForLog(modelName).c_str(), model->getWidth(), model->getHeight(), modelWidth, modelHeight);
        settled = true;
        return;
    }
    model->setData(picture.data());
    drawnName = pictureName;
    settled = true;
    prepared = false;
    lookRequested = true;
    wake.notify_one();
}

int PlaylistEntryImage::StartPlaying() {
    if (!CanPlay()) {
        FinishPlay();
        return 0;
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        if (prepared) {
            DrawLocked();
        }
        // Asked even without a draw: a look that found no file left nothing prepared, and this
        // makes the thread try again.
        lookRequested = true;
    }
    wake.notify_one();
    return PlaylistEntryBase::StartPlaying();
}

int PlaylistEntryImage::Process() {
    bool done = false;
    {
        std::lock_guard<std::mutex> guard(lock);
        // Covers a first picture that was not ready at StartPlaying. Once settled is true, a tick
        // draws nothing and just ends the play.
        if (prepared && !settled) {
            DrawLocked();
        }
        done = settled;
    }
    if (done) {
        FinishPlay();
    }
    return PlaylistEntryBase::Process();
}

void PlaylistEntryImage::PrepLoop() {
    SetThreadName("VYR-ImageLoop");
    std::unique_lock<std::mutex> guard(lock);
    while (true) {
        wake.wait(guard, [this] { return !running || lookRequested; });
        if (!running) {
            return;
        }
        // Cleared before the unlock, so that a request made while PrepImage works is seen on the
        // next round. PrepImage takes the lock itself and must be called without it.
        lookRequested = false;
        if (!prepared) {
            guard.unlock();
            PrepImage();
            guard.lock();
        }
    }
}

void PlaylistEntryImage::PrepImage() {
    const std::string name = files->Next();
    if (name.empty()) {
        return;
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        // `picture` still holds the pixels of this file, so it only has to be marked ready again.
        if (name == pictureName) {
            prepared = true;
            return;
        }
    }
    // The slow part runs unlocked, so that a tick never waits for it.
    std::vector<uint8_t> fresh = preparer->Prepare(name);
    std::lock_guard<std::mutex> guard(lock);
    // Swapping keeps the locked part short; the old pixels are freed after the unlock, because
    // fresh was declared before the guard.
    picture.swap(fresh);
    pictureName = name;
    prepared = true;
}

void PlaylistEntryImage::Dump() {
    PlaylistEntryBase::Dump();
    LogDebug(Loggers::Playlist, "Image Path     : %s\n", escapeForLog(imagePath).c_str());
    LogDebug(Loggers::Playlist, "Image Full Path: %s\n", escapeForLog(fullImagePath).c_str());
    LogDebug(Loggers::Playlist, "Model Name     : %s\n", escapeForLog(modelName).c_str());
}

Json::Value PlaylistEntryImage::GetConfig() {
    Json::Value result = PlaylistEntryBase::GetConfig();
    result["imagePath"] = imagePath;
    result["modelName"] = modelName;
    std::lock_guard<std::mutex> guard(lock);
    // "/a/b.png" gives "b.png". Before the first draw rfind returns npos, npos + 1 wraps to 0, and
    // the result is an empty name.
    result["imageFilename"] = drawnName.substr(drawnName.rfind('/') + 1);
    return result;
}
