// A model's overlay buffer, the effects that run on it and its snapshots.

#include <gtest/gtest.h>

#include <Magick++.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/timers.h"
#include "base/timeutil.h"
#include "overlays/ModelTestSupport.h"
#include "overlays/PixelOverlayEffects.h"
#include "overlays/PixelOverlayManager.h"
#include "overlays/PixelOverlayModel.h"
#include "support/CapturedLog.h"
#include "support/TempMediaDir.h"

namespace {

// The model has 6 pixels, hence the 18 bytes that the tests compare.
class OverlayBuffer : public ::testing::Test {
protected:
    PixelOverlayModel model{ModelConfig(R"({"Name": "buffered", "Type": "FB", "Width": 3, "Height": 2})")};
    // Built from the model's name, which carries the process id, so it must stay declared after
    // model.
    const std::string object = PixelOverlayModel::OVERLAY_BUFFER_PREFIX + model.getName();

    std::vector<uint8_t> pixels() { return std::vector<uint8_t>(model.getOverlayBuffer(), model.getOverlayBuffer() + 18); }
};

TEST_F(OverlayBuffer, ReadsOutsideGiveBlackAndMakeNoBlock) {
    // Starting at 1 shows that the call really writes black instead of leaving the arguments
    // alone.
    int r = 1, g = 1, b = 1;
    // Columns run from 0 to 2, so 3 is the first one outside on the right and -1 below the first
    // one outside on the left.
    model.getOverlayPixelValue(3, 0, r, g, b);
    EXPECT_EQ(r + g + b, 0);
    model.setOverlayPixelValue(-1, 0, 9, 9, 9);
    // Clearing a model that has no overlay buffer yet must not create one either.
    model.clear();
    EXPECT_FALSE(model.overlayBufferIsDirty());
    EXPECT_FALSE(SharedObjectExists(object));
}

TEST_F(OverlayBuffer, IsASharedBlockWithItsSizeInFront) {
    model.setOverlayPixelValue(1, 1, 4, 5, 6);
    ASSERT_TRUE(SharedObjectExists(object));
    int fd = shm_open(object.c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    struct stat info;
    fstat(fd, &info);
    // The object has 34 bytes. Pixels begin at byte 12, after three 32-bit values, and take 18
    // bytes, which leaves 4 bytes at the end.
    EXPECT_EQ(info.st_size, 16 + 3 * 2 * 3);
    auto* block = static_cast<uint8_t*>(mmap(nullptr, info.st_size, PROT_READ, MAP_SHARED, fd, 0));
    // The mapping stays valid after the descriptor is closed, until munmap.
    close(fd);
    int32_t header[3];
    memcpy(header, block, sizeof(header));
    EXPECT_EQ(header[0], 3);
    EXPECT_EQ(header[1], 2);
    EXPECT_EQ(header[2], 0);
    // Pixel (1, 1) is number 1 * 3 + 1 = 4, so its red is at byte 24 and its blue at byte 26.
    EXPECT_EQ(block[12 + 3 * 4], 4);
    EXPECT_EQ(block[12 + 3 * 4 + 2], 6);
    munmap(block, info.st_size);
}

TEST_F(OverlayBuffer, FillFlushesIntoTheModelAndClearsTheDirtyBit) {
    model.getOverlayBuffer();
    // Set by hand first, so that the later check proves fill has cleared the bit and not merely
    // found it clear.
    model.setOverlayBufferDirty(true);
    EXPECT_TRUE(model.needRefresh());
    model.fill(255, 0, 0);
    std::vector<uint8_t> red;
    for (int i = 0; i < 6; i++) red.insert(red.end(), {255, 0, 0});
    EXPECT_EQ(pixels(), red);
    EXPECT_EQ(std::vector<uint8_t>(model.getModelData(), model.getModelData() + 18), red);
    EXPECT_FALSE(model.overlayBufferIsDirty());
    // The flush moves the pending change on: the overlay buffer is no longer dirty, but the
    // model's own data now is.
    EXPECT_TRUE(model.bufferIsDirty());

    // Now that an overlay buffer exists, clear blackens both it and the model's data.
    model.clear();
    EXPECT_EQ(pixels(), std::vector<uint8_t>(18, 0));
    EXPECT_EQ(std::vector<uint8_t>(model.getModelData(), model.getModelData() + 18), std::vector<uint8_t>(18, 0));
}

TEST_F(OverlayBuffer, DrawingWaitsForAFlushAndScaledDataPicksNearestPixels) {
    model.fillOverlayBuffer(1, 2, 3);
    // Drawing changes the overlay buffer alone; the model's data stays black until
    // flushOverlayBuffer copies it over.
    EXPECT_EQ(model.getModelData()[0], 0);
    model.clearOverlayBuffer();
    model.setOverlayPixelValue(2, 1, 7, 8, 9);
    model.setOverlayBufferDirty(true);
    model.flushOverlayBuffer();
    // Pixel (2, 1) is number 5, so its red is byte 15.
    EXPECT_EQ(model.getModelData()[15], 7);
    EXPECT_FALSE(model.overlayBufferIsDirty());

    // A 6 x 2 source: model pixel (x, y) takes source pixel (2x, y).
    std::vector<uint8_t> source(6 * 2 * 3);
    // Each source byte holds its own index, so the result shows where it came from. Model pixel
    // (1, 1) takes source pixel (2, 1), number 8, which gives 24, 25, 26.
    for (size_t i = 0; i < source.size(); i++) source[i] = static_cast<uint8_t>(i);
    model.setOverlayBufferScaledData(source.data(), 6, 2);
    EXPECT_EQ(pixels(), std::vector<uint8_t>({0, 1, 2, 6, 7, 8, 12, 13, 14, 18, 19, 20, 24, 25, 26, 30, 31, 32}));
}

TEST(OverlayBufferRetired, ARetiredModelKeepsWorkingOnPrivateBlocks) {
    PixelOverlayModel model(ModelConfig(R"({"Name": "old", "Type": "FB", "Width": 2, "Height": 1})"));
    const std::string data = PixelOverlayModel::DATA_BLOCK_PREFIX + model.getName();
    // Retiring removes the shared name, yet the model can still be filled and read. An overlay
    // buffer first asked for afterwards must not appear under a shared name either.
    model.retire();
    EXPECT_FALSE(SharedObjectExists(data));
    model.fill(1, 2, 3);
    model.getOverlayBuffer();
    EXPECT_FALSE(SharedObjectExists(PixelOverlayModel::OVERLAY_BUFFER_PREFIX + model.getName()));
    // Byte 5 is the blue of the second and last pixel, so the fill reached the end.
    EXPECT_EQ(model.getModelData()[5], 3);
}

// Effects. Updates come from main-loop timers; here the test fires them.
class OverlayEffects : public ::testing::Test {
protected:
    // Ends an effect that a failed test may have left running, while the model it points to is
    // still alive.
    void TearDown() override { model.setRunningEffect(nullptr, 0); }
    PixelOverlayModel model{ModelConfig(R"({"Name": "fx", "Type": "FB", "Width": 2, "Height": 1})")};
};

// Finishes after a set number of updates and reports its own destruction. The flag is written from
// the destructor, so it must outlive the effect.
class CountingEffect : public RunningEffect {
public:
    CountingEffect(PixelOverlayModel* model, int steps, bool* destroyed) :
        RunningEffect(model), steps(steps), destroyed(destroyed) {}
    ~CountingEffect() override { *destroyed = true; }
    // A result of 0 means finished. With 2 steps the first call gives 1 and the second 0.
    int update() override { return --steps > 0 ? 1 : 0; }

private:
    int steps;
    bool* destroyed;
};

TEST_F(OverlayEffects, AnEffectRunsUntilItFinishesAndIsReplacedByANewOne) {
    bool firstGone = false, secondGone = false;
    auto* first = new CountingEffect(&model, 5, &firstGone);
    // The model takes ownership here: it deletes the effect when another replaces it or when it
    // finishes, so the test never does.
    model.setRunningEffect(first, 10);
    // Setting the effect that already runs must not delete it, or the model would be left with a
    // dangling pointer.
    model.setRunningEffect(first, 10);  // the same effect again stays
    EXPECT_FALSE(firstGone);
    EXPECT_EQ(model.updateRunningEffects(), 1);

    // The first effect still has 4 updates to go, so it is gone because it was replaced, not
    // because it ended.
    model.setRunningEffect(new CountingEffect(&model, 2, &secondGone), 10);
    EXPECT_TRUE(firstGone);
    EXPECT_TRUE(model.isEffectRunning());
    EXPECT_EQ(model.updateRunningEffects(), 1);
    EXPECT_EQ(model.updateRunningEffects(), 0);
    EXPECT_TRUE(secondGone);
    EXPECT_FALSE(model.isEffectRunning());
    // With no effect left, an update is harmless and gives 0 again.
    EXPECT_EQ(model.updateRunningEffects(), 0);
}

TEST_F(OverlayEffects, UnknownEffectsAndBadArgumentsAreRefused) {
    CapturedLog log("warn");
    EXPECT_FALSE(model.applyEffect("true", "No Such Effect", {}));
    EXPECT_TRUE(log.contains("No pixel overlay effect is named 'No Such Effect'"));
    // A known effect with too few arguments is refused before anything starts, so no effect is
    // running afterwards.
    EXPECT_FALSE(model.applyEffect("true", "Color Fade", {"red"}));
    EXPECT_FALSE(model.isEffectRunning());
    EXPECT_EQ(PixelOverlayEffect::GetPixelOverlayEffect("nothing"), nullptr);
}

TEST_F(OverlayEffects, ColorFadeEnablesFadesAndSwitchesOffAtTheEnd) {
    // The first update already shows the full colour, as the leading time is 0. The 80 ms sleep
    // outlasts the 60, so the next update ends the effect, blackens the model and disables it.
    ASSERT_TRUE(model.applyEffect("true", "Color Fade", {"#FF8000", "0", "60", "0"}));
    EXPECT_EQ(model.getState(), PixelOverlayState::Enabled);
    EXPECT_EQ(model.updateRunningEffects(), 1);
    EXPECT_EQ(std::vector<uint8_t>(model.getModelData(), model.getModelData() + 3), std::vector<uint8_t>({255, 128, 0}));
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    EXPECT_EQ(model.updateRunningEffects(), 0);
    EXPECT_EQ(std::vector<uint8_t>(model.getModelData(), model.getModelData() + 3), std::vector<uint8_t>({0, 0, 0}));
    EXPECT_EQ(model.getState(), PixelOverlayState::Disabled);

    // Without auto-enable the state is the caller's.
    ASSERT_TRUE(model.applyEffect("false", "Color Fade", {"#0000FF", "0", "0", "0"}));
    EXPECT_EQ(model.getState(), PixelOverlayState::Disabled);
}

TEST_F(OverlayEffects, UpdatesRunFromTheTimersUntilTheEffectEnds) {
    bool gone = false;
    model.setRunningEffect(new CountingEffect(&model, 3, &gone), 1);
    // Stops as soon as the effect is destroyed and gives up after 200 rounds, so a timer that
    // never fires fails the test instead of hanging it.
    for (int i = 0; i < 200 && !gone; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        Timers::INSTANCE.fireTimersInternal(GetTimeMS());
    }
    EXPECT_TRUE(gone);
    EXPECT_FALSE(model.isEffectRunning());
}

// Snapshots go to <media>/images.
class Snapshot : public ::testing::Test {
protected:
    // ImageMagick must be initialised before its classes are used; once for the suite is enough.
    static void SetUpTestSuite() { Magick::InitializeMagick(nullptr); }
    TempMediaDir media;
    PixelOverlayModel model{ModelConfig(R"({"Name": "yard", "Type": "FB", "Width": 3, "Height": 2})")};
};

TEST_F(Snapshot, DatedNameFromTheLocalClock) {
    std::tm local{};
    local.tm_year = 2024 - 1900;
    // Months count from 0, so 2 is March.
    local.tm_mon = 2;
    local.tm_mday = 5;
    local.tm_hour = 7;
    local.tm_min = 8;
    local.tm_sec = 9;
    // Lets mktime work out daylight saving, so the local time survives the round trip in whatever
    // zone the test runs.
    local.tm_isdst = -1;
    EXPECT_EQ(PixelOverlayModel::SnapshotFileName("yard", mktime(&local)), "yard-20240305_070809.png");

    // The second may change while the image is saved, so the name for the time before or after the
    // call is accepted.
    const std::time_t before = std::time(nullptr);
    const std::string saved = model.saveOverlayAsImage("");
    const std::time_t after = std::time(nullptr);
    EXPECT_TRUE(saved == PixelOverlayModel::SnapshotFileName(model.getName(), before) ||
                saved == PixelOverlayModel::SnapshotFileName(model.getName(), after))
        << saved;
    EXPECT_TRUE(std::filesystem::exists(media.file("images/" + saved)));
}

TEST_F(Snapshot, APngReadBackEqualsTheModel) {
    for (int i = 0; i < 6; i++) {
        // Every channel follows its own formula, so swapped channels or pixels would show. Pixel
        // 4, at (1, 1), becomes 160, 251, 16.
        model.setPixelValue(i % 3, i / 3, 40 * i, 255 - i, i * i);
    }
    ASSERT_EQ(model.saveOverlayAsImage("shot.png"), "shot.png");
    Magick::Image image(media.file("images/shot.png"));
    ASSERT_EQ(image.columns(), 3u);
    ASSERT_EQ(image.rows(), 2u);
    std::vector<uint8_t> read(18);
    // Exports the decoded image as 8-bit RGB rows, the same layout as the model's data.
    image.write(0, 0, 3, 2, "RGB", Magick::CharPixel, read.data());
    EXPECT_EQ(read, std::vector<uint8_t>(model.getModelData(), model.getModelData() + 18));
    for (const auto& entry : std::filesystem::directory_iterator(media.file("images"))) {
        EXPECT_EQ(entry.path().filename(), "shot.png") << "temporary file left behind";
    }
}

TEST_F(Snapshot, NamesOutsideTheFolderOrOfOtherFormatsAreRefused) {
    CapturedLog log("warn");
    // Two names lead out of the folder itself, one has an unsupported format, one has nothing
    // before its extension and one has no extension.
    for (const char* name : {"../x.png", "x.svg", "sub/x.png", ".png", "x"}) {
        EXPECT_EQ(model.saveOverlayAsImage(name), "") << name;
    }
    EXPECT_TRUE(log.contains("Snapshot of yard")) << log.text();
    EXPECT_FALSE(std::filesystem::exists(media.file("x.png")));
    EXPECT_FALSE(std::filesystem::exists(media.file("images/x.svg")));
    // The extension is matched without regard to case, and the name keeps its spelling.
    EXPECT_EQ(model.saveOverlayAsImage("ok.JPG"), "ok.JPG");
}

} // namespace
