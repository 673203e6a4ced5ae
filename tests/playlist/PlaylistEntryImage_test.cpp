// The image entry and its preparation, with pictures the tests draw and
// real overlay models.

#include <Magick++.h>
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "PlaylistTestSupport.h"
#include "overlays/ModelTestSupport.h"
#include "overlays/PixelOverlayManager.h"
#include "playlist/ImagePreparer.h"
#include "playlist/PlaylistEntryImage.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using RGB = std::array<int, 3>;

const RGB BLACK{0, 0, 0};
const RGB RED{255, 0, 0};
const RGB GREEN{0, 255, 0};
const RGB BLUE{0, 0, 255};
const RGB WHITE{255, 255, 255};
const RGB MAGENTA{255, 0, 255};

// A picture whose every pixel is drawn by `pixel`.
Magick::Image Drawn(int width, int height, const std::function<RGB(int x, int y)>& pixel) {
    std::vector<uint8_t> rgb;
    // Rows are the outer loop, so the bytes lie row by row, three to a pixel, as the "RGB" map
    // with CharPixel reads them. Each value is narrowed to a byte, so `pixel` has to stay within 0
    // to 255.
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < width; x++) {
            const RGB colour = pixel(x, y);
            rgb.insert(rgb.end(), colour.begin(), colour.end());
        }
    }
    return Magick::Image(width, height, "RGB", Magick::CharPixel, rgb.data());
}

Magick::Image Solid(int width, int height, const RGB& colour) {
    return Drawn(width, height, [&](int, int) { return colour; });
}

// A black 24-bit BMP, written byte by byte: once the limits are set, the
// library no longer makes pictures past them.
void WriteBlackBmp(const std::string& path, uint32_t width, uint32_t height) {
    // BMP rows are padded to a multiple of four bytes: a width of 3 gives 9 bytes, rounded up to
    // 12.
    const uint32_t rowBytes = (width * 3 + 3) / 4 * 4;
    const uint32_t pixelBytes = rowBytes * height;
    std::vector<uint8_t> bytes{'B', 'M'};
    // Appends the low `size` bytes of a value, lowest first, the byte order of BMP: put(54, 4)
    // adds 54, 0, 0, 0.
    const auto put = [&](uint32_t value, int size) {
        for (int i = 0; i < size; i++) {
            bytes.push_back(uint8_t(value >> (8 * i)));
        }
    };
    // The whole file's size: a 14-byte file header, a 40-byte info header and the pixels.
    put(54 + pixelBytes, 4);
    put(0, 4);
    // Where the pixels begin, straight after both headers.
    put(54, 4);
    put(40, 4);
    put(width, 4);
    put(height, 4);
    // One colour plane, then 24 bits to a pixel.
    put(1, 2);
    put(24, 2);
    put(0, 4);
    put(pixelBytes, 4);
    put(2835, 4);
    put(2835, 4);
    put(0, 4);
    put(0, 4);
    // resize() fills the new bytes with zero, which makes every pixel black.
    bytes.resize(bytes.size() + pixelBytes);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), long(bytes.size()));
}

RGB PixelOf(const PixelOverlayModel& model, int x, int y) {
    RGB colour{};
    model.getPixelValue(x, y, colour[0], colour[1], colour[2]);
    return colour;
}

// Runs image entries against models held by the one PixelOverlayManager, which outlives each test;
// hence the Cleanup() in the destructor. Entries are locals of the test bodies, so they are gone
// by then and can still reach their model while they are destroyed.
class ImageEntryTest : public PlaylistTest {
protected:
    static void SetUpTestSuite() { Magick::InitializeMagick(nullptr); }
    ~ImageEntryTest() override { PixelOverlayManager::INSTANCE.Cleanup(); }

    // A canvas model; its name carries the process id.
    static std::string AddModel(const std::string& name, int width, int height) {
        const Json::Value config = Canvas(name, width, height);
        EXPECT_TRUE(PixelOverlayManager::INSTANCE.addModel(config));
        // Tests have to go on with this returned name, since the model is not registered under the
        // plain `name`.
        return config["Name"].asString();
    }
    static Json::Value Canvas(const std::string& name, int width, int height) {
        return ModelConfig(R"({"Name": ")" + name + R"(", "Type": "FB", "Width": )" + std::to_string(width) +
                           R"(, "Height": )" + std::to_string(height) + "}");
    }
    // The model must exist: the pointer is dereferenced without a test.
    static PixelOverlayModel& Model(const std::string& name) { return *PixelOverlayManager::INSTANCE.getModel(name); }

    // Writes a picture under the images folder; its format follows the name.
    void writeImage(const std::string& relative, Magick::Image image) const {
        // The image is taken by value because write() is not const and the callers pass
        // temporaries.
        const std::string path = media.file("images/" + relative);
        fs::create_directories(fs::path(path).parent_path());
        image.write(path);
    }

    static std::unique_ptr<PlaylistEntryImage> entry(const std::string& model, const std::string& imagePath) {
        Json::Value config;
        config["type"] = "image";
        config["modelName"] = model;
        config["imagePath"] = imagePath;
        auto made = std::make_unique<PlaylistEntryImage>(nullptr, nullptr);
        // Init() already acts on the model: one that was Disabled is Enabled from here until the
        // entry is destroyed.
        EXPECT_EQ(made->Init(config), 1);
        return made;
    }

    // Plays the entry to its end; false when it does not finish.
    static bool play(PlaylistEntryBase& e) {
        e.StartPlaying();
        // A steady clock bounds the wait to ten seconds, so an entry that never finishes fails the
        // test instead of hanging it.
        for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
            e.Process();
            if (e.IsFinished()) {
                return true;
            }
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }

    // Plays until a play draws (a play may find the next picture not ready
    // yet and end without drawing); the model shows `unseen` until then.
    static bool playUntilDrawn(PlaylistEntryBase& e, PixelOverlayModel& model, const RGB& unseen = {1, 2, 3}) {
        // The fill is a marker: a changed pixel (0, 0) is taken as the sign of a drawing. A
        // picture that has `unseen` in that corner would never count as drawn. The 800x604
        // picture, for one, puts {0, 1, 0} there, not {1, 2, 3}.
        model.fillData(unseen[0], unseen[1], unseen[2]);
        // Two hundred plays with 5 ms between them leave at least a second for the preparation.
        for (int attempt = 0; attempt < 200; attempt++) {
            if (!play(e)) {
                return false;
            }
            if (PixelOf(model, 0, 0) != unseen) {
                return true;
            }
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    std::string cacheFile(const std::string& relative, int width, int height) const {
        // Asks a preparer of the test's own for the name. It matches the entry's cache file only
        // if the size given here is the model's and the cache folder is the one the entry uses.
        return ImagePreparer(width, height, media.file("cache")).CacheFileName(media.file("images/" + relative));
    }
};

TEST_F(ImageEntryTest, AFolderShowsEachFileOncePerPassAndModelSizedFilesAreNotCached) {
    const std::string model = AddModel("show", 8, 4);
    // All three are drawn at 8 x 4, the size of the model, so nothing has to be fitted and the
    // cache must stay unused.
    const std::map<std::string, RGB> colours{{"red.png", RED}, {"green.png", GREEN}, {"blue.bmp", BLUE}};
    for (const auto& [name, colour] : colours) {
        writeImage("show/" + name, Solid(8, 4, colour));
    }
    // Neither is a picture: a folder, and a pipe that would block a reader.
    fs::create_directories(media.file("images/show/empty"));
    ASSERT_EQ(mkfifo(media.file("images/show/pipe").c_str(), 0600), 0);

    auto e = entry(model, "show");
    for (int pass = 0; pass < 2; pass++) {
        // Starts empty for each pass. Three draws that leave three names in the set mean that no
        // file came twice; the order within a pass is left open.
        std::set<std::string> shown;
        for (int i = 0; i < 3; i++) {
            ASSERT_TRUE(playUntilDrawn(*e, Model(model)));
            // After a play the entry's config names the file it has just shown, which tells which
            // colour to expect.
            const std::string name = e->GetConfig()["imageFilename"].asString();
            ASSERT_TRUE(colours.count(name)) << name;
            // The corner opposite to (0, 0), which playUntilDrawn() has looked at.
            EXPECT_EQ(PixelOf(Model(model), 7, 3), colours.at(name)) << name;
            shown.insert(name);
        }
        EXPECT_EQ(shown.size(), 3u) << "pass " << pass;
    }
    // The existence test must come first, as is_empty() throws for a path that does not exist.
    EXPECT_TRUE(!fs::exists(media.file("cache")) || fs::is_empty(media.file("cache")));
}

struct FitCase {
    const char* label;
    int width, height;                                  // of the source
    std::function<RGB(int x, int y)> source;            // its pixels
    // The colour may be filled in even when the result is false; the caller looks at it only after
    // true.
    std::function<bool(int x, int y, RGB&)> expected;   // false: a blend, anything goes
};

TEST_F(ImageEntryTest, PicturesOfOtherSizesAreFittedPixelByPixel) {
    const std::string model = AddModel("fit", 800, 600);
    // Serves the source and the fitted picture alike: `half` is the coordinate of the middle
    // lines, 200 in the 400-pixel source and 302 once it is scaled to 604.
    const auto quadrant = [](int x, int y, int half) {
        return x < half ? (y < half ? RED : BLUE) : (y < half ? GREEN : WHITE);
    };
    const std::vector<FitCase> cases{
        // Scaled to 604 x 604: 98 black columns on either side, and the
        // rows from the top down to 600.
        {"400x400", 400, 400, [&](int x, int y) { return quadrant(x, y, 200); },
         [&](int x, int y, RGB& colour) {
             // 800 - 604 leaves 196 columns, 98 on each side, so the picture covers columns 98 to
             // 701.
             if (x < 98 || x >= 98 + 604) {
                 colour = BLACK;
                 return true;
             }
             const int column = x - 98;
             colour = quadrant(column, y, 302);
             // Scaling blends the colours along the two middle lines, so columns and rows 298 to
             // 306 are not compared.
             return std::abs(column - 302) > 4 && std::abs(y - 302) > 4;
         }},
        // As wide as the model: nothing scaled, nothing to spare across,
        // the top row cut.
        {"800x604", 800, 604, [](int x, int y) { return RGB{x & 255, y & 255, (x >> 8) * 60 + (y >> 8) * 20}; },
         [](int x, int y, RGB& colour) {
             // Model row y shows source row y + 1: of the four spare rows one is cut above and
             // three below. Red and green repeat every 256 pixels; blue tells the tiles apart, up
             // to 3 * 60 + 2 * 20 = 220, so a picture shifted by a whole tile would be noticed
             // too.
             colour = RGB{x & 255, (y + 1) & 255, (x >> 8) * 60 + ((y + 1) >> 8) * 20};
             return true;
         }},
    };
    for (const FitCase& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string name = std::string(c.label) + ".png";
        writeImage(name, Drawn(c.width, c.height, c.source));
        auto e = entry(model, name);
        ASSERT_TRUE(playUntilDrawn(*e, Model(model)));
        int wrong = 0;
        for (int y = 0; y < 600; y++) {
            for (int x = 0; x < 800; x++) {
                RGB want;
                // The order of the conditions matters: `want` counts only when expected() returns
                // true, and `wrong` goes up only on a mismatch. All mismatches are counted, but
                // just the first five are reported, out of 480,000 pixels.
                if (c.expected(x, y, want) && PixelOf(Model(model), x, y) != want && wrong++ < 5) {
                    ADD_FAILURE() << "pixel " << x << "," << y;
                }
            }
        }
        EXPECT_EQ(wrong, 0);
        // The cache holds the fitted picture at the model's size, not the source.
        Magick::Image cached(cacheFile(name, 800, 600));
        EXPECT_EQ(cached.columns(), 800u);
        EXPECT_EQ(cached.rows(), 600u);
    }
}

TEST_F(ImageEntryTest, TheCacheKeepsSourcesOfOneNameApartAndATouchedSourceIsFittedAgain) {
    const std::string model = AddModel("cache", 8, 4);
    // Half the model's size, so that both pictures have to be fitted and go through the cache.
    writeImage("a/photo.png", Solid(4, 2, RED));
    writeImage("b/photo.png", Solid(4, 2, GREEN));
    ASSERT_NE(cacheFile("a/photo.png", 8, 4), cacheFile("b/photo.png", 8, 4));
    // The third round returns to the first file after the second was fitted: a cache that told
    // files apart by `photo.png` alone would show green here.
    for (const auto& [path, colour] : {std::pair{"a/photo.png", RED}, {"b/photo.png", GREEN}, {"a/photo.png", RED}}) {
        auto e = entry(model, path);
        ASSERT_TRUE(playUntilDrawn(*e, Model(model)));
        EXPECT_EQ(PixelOf(Model(model), 4, 2), colour) << path;
    }

    // A current cache file is what is shown...
    const std::string cached = cacheFile("a/photo.png", 8, 4);
    // No source is magenta, so this colour on the model can come only from the cache file.
    Solid(8, 4, MAGENTA).write(cached);
    {
        auto e = entry(model, "a/photo.png");
        ASSERT_TRUE(playUntilDrawn(*e, Model(model)));
        EXPECT_EQ(PixelOf(Model(model), 4, 2), MAGENTA);
    }
    // ...until the source is newer.
    writeImage("a/photo.png", Solid(4, 2, BLUE));
    // The time is set by hand because two writes in quick succession may get the same timestamp,
    // and the source would then not count as newer.
    fs::last_write_time(media.file("images/a/photo.png"), fs::last_write_time(cached) + 2s);
    auto e = entry(model, "a/photo.png");
    ASSERT_TRUE(playUntilDrawn(*e, Model(model)));
    EXPECT_EQ(PixelOf(Model(model), 4, 2), BLUE);
    Magick::Image rewritten(cached);
    // ColorRGB channels run from 0.0 to 1.0. The conversion below cuts off fractions, which does
    // no harm with pure blue's 0 and 1.
    const Magick::ColorRGB pixel = rewritten.pixelColor(4, 2);
    EXPECT_EQ(RGB({int(pixel.red() * 255), int(pixel.green() * 255), int(pixel.blue() * 255)}), BLUE);
}

TEST_F(ImageEntryTest, AModelSwitchedOnForTheEntryIsClearedAndSwitchedOffWhenItGoes) {
    writeImage("dot.png", Solid(4, 2, GREEN));
    // Disabled is the state the entry has to change; Transparent already shows the model and has
    // to be left alone throughout.
    for (const PixelOverlayState before : {PixelOverlayState::Disabled, PixelOverlayState::Transparent}) {
        SCOPED_TRACE(int(before));
        const std::string model = AddModel("state" + std::to_string(int(before)), 4, 2);
        Model(model).setState(before);
        auto e = entry(model, "dot.png");
        const PixelOverlayState playing =
            before == PixelOverlayState::Disabled ? PixelOverlayState::Enabled : before;
        // Checked before any play: Init() has switched the model on, not StartPlaying().
        EXPECT_EQ(Model(model).getState(), playing);
        ASSERT_TRUE(playUntilDrawn(*e, Model(model)));
        EXPECT_EQ(Model(model).getState(), playing);
        // Destroying the entry is what puts the state back.
        e.reset();
        EXPECT_EQ(Model(model).getState(), before);
        // Only a model that the entry switched on itself is blanked; the Transparent one keeps the
        // green picture.
        EXPECT_EQ(PixelOf(Model(model), 3, 1), before == PixelOverlayState::Disabled ? BLACK : GREEN);
    }
}

TEST_F(ImageEntryTest, InitRefusesWithAReasonAndLeavesTheModelAsItWas) {
    const std::string model = AddModel("refuse", 4, 2);
    // The last two cases name a real model, so the state check below can tell whether a refused
    // Init() leaves it switched on.
    const std::vector<std::pair<std::string, std::string>> cases{
        {R"({"imagePath": "dot.png"})", "Empty Pixel Overlay Model name"},
        {R"({"modelName": "nowhere", "imagePath": "dot.png"})", "Invalid Pixel Overlay Model: 'nowhere'"},
        {R"({"modelName": ")" + model + R"("})", "Missing imagePath"},
        {R"({"modelName": ")" + model + R"(", "imagePath": ["dot.png"]})", "imagePath"},
    };
    for (const auto& [json, reason] : cases) {
        SCOPED_TRACE(json);
        Json::Value config;
        ASSERT_TRUE(LoadJsonFromString(json, config));
        {
            // The inner block destroys the entry before the model's state is looked at.
            PlaylistEntryImage e(nullptr, nullptr);
            EXPECT_EQ(e.Init(config), 0);
        }
        EXPECT_TRUE(log.contains(reason));
        EXPECT_EQ(Model(model).getState(), PixelOverlayState::Disabled);
    }
}

TEST_F(ImageEntryTest, AModelResizedSinceInitIsNotDrawnOn) {
    // Writes a models file with this single model and has the manager load it. A second call gives
    // the same name with another width, so the entry's model changes size under it.
    const auto load = [&](int width) {
        Json::Value file;
        file["models"].append(Canvas("resized", width, 2));
        media.write("config/models.json", SaveJsonToString(file));
        PixelOverlayManager::INSTANCE.loadModels();
        return file["models"][0]["Name"].asString();
    };
    const std::string model = load(4);
    writeImage("dot.png", Solid(4, 2, GREEN));
    auto e = entry(model, "dot.png");
    // The entry was set up for 4 x 2; its model is 6 x 2 from here on.
    load(6);
    // Until a picture is ready the play goes on; then it ends, not drawn.
    ASSERT_TRUE(play(*e));
    EXPECT_TRUE(log.contains("Pixel Overlay Model '" + model + "' is 6x2 now, not 4x2"));
    // The picture is green, so a black pixel shows that nothing was drawn.
    EXPECT_EQ(PixelOf(Model(model), 0, 0), BLACK);
}

struct PrepareCase {
    const char* label;
    // The path ends in .png in every case, whatever format is written to it, so the name cannot be
    // what decides.
    std::function<void(const std::string& path)> write;
    RGB expected;           // at pixel (1, 1) of a 4 x 2 model
    const char* reason;     // in the log, when the picture is refused
};

TEST_F(ImageEntryTest, OnlyKnownRasterFormatsAreDecodedAndSamplesBecomeEightBits) {
    const std::vector<PrepareCase> cases{
        {"jpeg named png", [](const std::string& path) { Solid(4, 2, WHITE).write("jpeg:" + path); }, WHITE, ""},
        {"16-bit png",
         [](const std::string& path) {
             // In eight bits 0.5 becomes 127.5 and 0.25 becomes 63.75, hence the expected 128 and
             // 64; the comparison below allows a difference of 1 for rounding.
             Magick::Image image(Magick::Geometry(4, 2), Magick::ColorRGB(1.0, 0.5, 0.25));
             image.depth(16);
             image.write("png:" + path);
         },
         {255, 128, 64}, ""},
        {"16-bit png scaled",
         [](const std::string& path) {
             // Half the model's size in the same proportions: it fills the model when doubled, but
             // has to pass through scaling and the cache.
             Magick::Image image(Magick::Geometry(2, 1), Magick::ColorRGB(1.0, 0.5, 0.25));
             image.depth(16);
             image.write("png:" + path);
         },
         {255, 128, 64}, ""},
        {"svg", [](const std::string& path) {
             std::ofstream(path) << "<svg xmlns='http://www.w3.org/2000/svg' width='4' height='2'/>";
         },
         BLACK, " is shown black: it is not a JPEG, PNG, GIF or BMP picture"},
        {"ppm", [](const std::string& path) { Solid(4, 2, WHITE).write("ppm:" + path); }, BLACK,
         " is shown black: it is not a JPEG, PNG, GIF or BMP picture"},
        {"too wide", [](const std::string& path) { WriteBlackBmp(path, 40000, 1); }, BLACK,
         ": Magick: Image pixel width limit exceeded"},
        {"missing", [](const std::string&) {}, BLACK, " is shown black: cannot read it"},
    };
    const ImagePreparer preparer(4, 2, media.file("cache"));
    for (const PrepareCase& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string path = media.file(std::string("images/") + c.label + ".png");
        fs::create_directories(media.file("images"));
        c.write(path);
        // Prepare() is called directly, without an entry. A refused picture still gives a full
        // buffer of 4 x 2 pixels, all black, so the size is checked for every case.
        const std::vector<uint8_t> rgb = preparer.Prepare(path);
        ASSERT_EQ(rgb.size(), 4u * 2 * 3);
        // Byte offset of pixel (1, 1) in rows of four pixels: (1 * 4 + 1) * 3 = 15, of 24 bytes.
        const size_t at = (1 * 4 + 1) * 3;
        for (int colour = 0; colour < 3; colour++) {
            EXPECT_NEAR(rgb[at + colour], c.expected[colour], 1) << colour;
        }
        // An empty reason marks a picture that is accepted; there is no message to look for.
        if (*c.reason) {
            EXPECT_TRUE(log.contains(std::string(c.label) + ".png" + c.reason));
        }
    }
    // The source had 16 bits to a sample, so the reduction to eight shows in the cache file as
    // well as in the returned bytes.
    Magick::Image cached(preparer.CacheFileName(media.file("images/16-bit png scaled.png")));
    EXPECT_EQ(cached.depth(), 8u);
}

} // namespace
