#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "overlays/PixelOverlayModel.h"
#include "playlist/PlaylistEntryBase.h"

class ImageFileList;
class ImagePreparer;

// Shows a picture on a pixel overlay model ("modelName"): the file
// "imagePath" names, or a different file of that folder each time it plays
// (see ImageFileList). A thread keeps the next picture ready at the model's
// size, so that playing only copies it into the model; the entry finishes
// once it has drawn and the picture stays on the model. A model that was off
// is switched on for the entry, and cleared and switched off again when the
// entry goes.
class PlaylistEntryImage : public PlaylistEntryBase {
public:
    PlaylistEntryImage(Playlist* playlist, PlaylistEntryBase* parent);
    ~PlaylistEntryImage() override;

    // 0 without a model of that name or without "imagePath".
    int Init(const Json::Value& config) override;
    int StartPlaying() override;
    int Process() override;
    void Dump() override;
    // With "imageFilename", the file name of the picture drawn last.
    Json::Value GetConfig() override;

private:
    // Under `lock`.
    void DrawLocked();
    void PrepLoop();
    void PrepImage();

    // Written only by Init, before the thread starts.
    std::string imagePath;
    std::string fullImagePath;
    std::string modelName;
    int modelWidth = 800;
    int modelHeight = 600;
    bool switchedModelOn = false;
    std::unique_ptr<ImageFileList> files;  // the thread's after Init
    std::unique_ptr<ImagePreparer> preparer;

    std::mutex lock;
    std::condition_variable wake;
    std::vector<uint8_t> picture;  // under lock; modelWidth x modelHeight x 3
    std::string pictureName;       // under lock: the file of `picture`
    std::string drawnName;         // under lock: the file drawn last
    bool running = false;          // under lock
    bool prepared = false;         // under lock: `picture` is ready to draw
    bool lookRequested = false;    // under lock: the thread is to prepare a picture unless one is ready
    // Under lock: since Init a picture has been drawn, or refused by a model
    // that no longer has its size; either ends a play.
    bool settled = false;
    std::thread thread;  // runs PrepLoop from Init on
};
