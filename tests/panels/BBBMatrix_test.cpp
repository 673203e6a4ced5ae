// The BBBMatrix output loaded as the loader loads it, over a simulated PRU:
// its program build against golden text, the hand-over of frames, Close,
// and the configurations it refuses before any PRU starts.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "PanelRig.h"
#include "base/log.h"
#include "base/strings.h"
#include "overlays/PixelOverlayManager.h"
#include "overlays/PixelOverlayModel.h"
#include "support/SimulatedPru.h"

namespace panels {
namespace {

using namespace std::chrono_literals;

// One frame of the entry of MatrixEntry: depth 8, chain 2, 32 x 16.
constexpr size_t FRAME_BYTES = 8 * 2 * 32 * 8 * 16;

std::string Golden(const std::string& name) { return GetFileContents(std::string(VYR_TEST_DIR) + "/panels/golden/" + name); }

// Puts simulated PRUs behind both cores: PRU 1 runs the panel program and PRU 0 the copy program.
// Both are told the frame size of MatrixEntry, 65536 bytes, so a test that changes the depth,
// chain or panel size of the entry needs another size here.
class BBBMatrixTest : public PanelTest {
protected:
    // Replaces the pin file that Init reads, so it has to run before Init. A test that doesn't
    // call it gets the pins the base fixture provides.
    void usePins(const Json::Value& pins) {
        sysroot.write("opt/vyr/capes/pb/panels/Trellimor.json", SaveJsonToString(pins));
    }

    SimulatedPru panelPru{sysroot, 1, FRAME_BYTES};
    SimulatedPru copyPru{sysroot, 0, FRAME_BYTES};
};

TEST_F(BBBMatrixTest, TwoOutputsBuildFromGoldenTextAndHandFramesToThePru) {
    Json::Value entry = MatrixEntry();
    auto output = createOutput(entry);
    ASSERT_EQ(output->Init(entry), 1) << ::testing::PrintToString(warnings());
    EXPECT_TRUE(warnings().empty()) << ::testing::PrintToString(warnings());

    EXPECT_EQ(GetFileContents(buildFile("PanelPinConfiguration.hp")), Golden("two-outputs.hp"));
    // The build directory lies under this run's own runtime directory, so the golden text holds a
    // placeholder that is filled in before comparing.
    EXPECT_EQ(GetFileContents(sysroot.file("compileMatrix.log")),
              ReplaceAll(Golden("two-outputs.args"), "@BUILD_DIR@", runtime + "/vyrd"));

    EXPECT_EQ(output->GetChannelCount(), 64u * 32 * 3) << "the configured count is replaced";
    std::vector<std::pair<int, int>> ranges;
    output->GetRequiredChannelRanges([&](int first, int last) { ranges.emplace_back(first, last); });
    // Both ends of a range are inclusive: 64 x 32 pixels of 3 channels are 6144 channels, 0 to
    // 6143.
    EXPECT_EQ(ranges, (std::vector<std::pair<int, int>>{{0, 64 * 32 * 3 - 1}}));
    EXPECT_EQ(output->GetOutputType(), "BBB Panels");

    // The simulated PRUs run alongside the test, so their state is polled for rather than read
    // once after Init.
    ASSERT_TRUE(Eventually([&] { return panelPru.running() && copyPru.running(); }));
    EXPECT_EQ(panelPru.program(), "matrix") << "the panel program runs on the configured PRU";
    EXPECT_EQ(copyPru.program(), "copy");
    for (const char* pin : {"P2-01", "P2-02", "P2-17", "P2-24"}) {
        EXPECT_EQ(request(pin), GPIORequestType::Output) << pin;
    }

    // Every LED lit once, then dark, before the first frame.
    ASSERT_TRUE(Eventually([&] { return panelPru.word(1) == 0 && panelPru.frameCount() >= 1; }));
    // Word 1 is the command word, back at 0 once the PRU has taken what it was handed. Just the
    // last frame is compared, so the check holds whether the PRU took both of Init's frames or the
    // dark one replaced the lit one first.
    const auto initial = panelPru.frames();
    EXPECT_EQ(initial.back().bytes, std::vector<uint8_t>(FRAME_BYTES, 0));

    EXPECT_EQ(output->Close(), 1);
    EXPECT_TRUE(Eventually([&] { return panelPru.sawExit(); })) << "Close sends the exit command";
    EXPECT_EQ(state(0), "stop");
    EXPECT_EQ(state(1), "stop");
    // The same pins that were outputs after Init have to be released by Close, or they would stay
    // driven with no program behind them.
    for (const char* pin : {"P2-01", "P2-02", "P2-17", "P2-24"}) {
        EXPECT_EQ(request(pin), GPIORequestType::Input) << pin << " is back to default";
    }
}

TEST_F(BBBMatrixTest, PanelsGetAnAutomaticOverlayModelOnlyWhenModelsAreMadeAutomatically) {
    PixelOverlayManager& overlays = PixelOverlayManager::INSTANCE;
    // Shared memory is named after the model: one name per test process.
    const std::string name = "Wall-" + std::to_string(getpid());
    // The pass without automatic models comes first. Both passes look up the same name, so a model
    // made by the automatic pass could otherwise be found by the other one.
    for (bool automatic : {false, true}) {
        SCOPED_TRACE(automatic);
        // The manager is a single instance shared by the whole test process, so each pass sets the
        // switch itself instead of relying on its earlier value.
        overlays.autoCreateModels = automatic;
        Json::Value entry = MatrixEntry();
        // The entry's description becomes the name of the overlay model, which is what getModel is
        // asked for below.
        entry["description"] = name;
        auto output = createOutput(entry);
        ASSERT_EQ(output->Init(entry), 1) << ::testing::PrintToString(warnings());
        PixelOverlayModel* model = overlays.getModel(name);
        if (automatic) {
            // Stops the test here when there is no model, as the next lines dereference it.
            ASSERT_NE(model, nullptr);
            EXPECT_EQ(model->getWidth(), 64);
            EXPECT_EQ(model->getHeight(), 32);
            EXPECT_EQ(model->getStartChannel(), 0);
            EXPECT_EQ(model->getChannelCount(), 64 * 32 * 3);
        } else {
            EXPECT_EQ(model, nullptr);
        }
        EXPECT_EQ(output->Close(), 1);
    }
}

TEST_F(BBBMatrixTest, FrameBuffersRunBackwardsRoundTheRing) {
    // A frame takes 72 KiB with its gap: 320 KiB hold 4, 128 KiB one.
    // Init's two blanking frames went to buffers 0 and 3 (or 0 and 0).
    struct Case {
        uint64_t ddrSize;
        // Expected buffer index of each frame sent after Init. With four buffers Init ended on 3,
        // so the next are 2, 1, 0 and then 3 again; with one buffer the index stays 0.
        std::vector<int> order;
    } cases[] = {{0x50000, {2, 1, 0, 3, 2, 1}}, {0x20000, {0, 0, 0, 0}}};
    for (const Case& c : cases) {
        char size[32];
        snprintf(size, sizeof(size), "0x%llx\n", static_cast<unsigned long long>(c.ddrSize));
        // Sets the length of the PRU's shared memory before the output is made, since Init works
        // out the number of buffers from it: 0x50000 / 0x12000 gives 4 and 0x20000 / 0x12000 gives
        // 1.
        sysroot.write("sys/class/uio/uio0/maps/map1/size", size);
        Json::Value entry = MatrixEntry();
        auto output = createOutput(entry);
        ASSERT_EQ(output->Init(entry), 1) << ::testing::PrintToString(warnings());
        ASSERT_TRUE(Eventually([&] { return panelPru.word(1) == 0 && panelPru.frameCount() >= 1; }));
        // How many of Init's frames were taken may vary, so later frames are counted from here.
        // The wait above makes sure none of them is still pending, which would shift every index
        // by one.
        const size_t before = panelPru.frameCount();
        std::vector<unsigned char> channels(0x800000 + 8, 0);
        for (size_t i = 0; i < c.order.size(); i++) {
            output->PrepData(channels.data());
            output->SendData(channels.data());
            // Each frame is awaited before the next is sent. Otherwise a new hand-over could
            // replace one the PRU had not taken yet, and the order of buffers would show a hole.
            ASSERT_TRUE(Eventually([&] { return panelPru.frameCount() == before + i + 1; }));
        }
        const auto frames = panelPru.frames();
        for (size_t i = 0; i < c.order.size(); i++) {
            // Buffers start 0x12000 bytes apart, the 64 KiB frame plus its 8 KiB gap. Index 3, for
            // instance, lies at 0x36000 from the start of the region.
            EXPECT_EQ(frames[before + i].address, PruSysroot::DDR_ADDRESS + c.order[i] * 0x12000u)
                << "ring of " << c.ddrSize << ", frame " << i;
        }
        output->Close();
    }
}

TEST_F(BBBMatrixTest, PWMOutputEnableTakesThePeriodThePruPublishes) {
    // An output-enable pin with a PWM output of its own.
    class PwmProvider : public PinCapabilitiesProvider {
    public:
        // Puts this provider in place of the board's pins. The member oe is built before the
        // constructor body runs, so it exists by the time the provider is registered.
        PwmProvider() { PinCapabilities::InitGPIO("VYRD", this); }
        // Restores the board's pins for the tests that follow, also when an assertion leaves the
        // test early. The provider is declared before the output and so is destroyed after it.
        ~PwmProvider() override { PinCapabilities::InitGPIO("VYRD", &BoardPins()); }
        void Init() override { oe.setPwm(99, 1); }
        // Answers for the one added pin and passes every other name on, so the rest of the pin
        // configuration resolves as usual.
        const PinCapabilities& getPinByName(const std::string& name) override {
            return name == "OE-PWM" ? oe : BoardPins().getPinByName(name);
        }
        BBBPinCapabilities oe{"OE-PWM", 3, 9, GPIOBackend::current()};
    } provider;
    Json::Value pins = TwoOutputPins();
    pins["controls"]["oe"]["pin"] = "OE-PWM";
    usePins(pins);
    Json::Value entry = MatrixEntry();
    entry["brightness"] = 5;

    // Must come before Init, which waits for the program to publish its period and fails without
    // it, as the second half of this test shows.
    panelPru.publishPeriod(0x1000);
    auto output = createOutput(entry);
    EXPECT_EQ(output->Init(entry), 1) << ::testing::PrintToString(warnings());
    EXPECT_NE(GetFileContents(buildFile("PanelPinConfiguration.hp")).find("#define oe_pwm_address 0\n#define oe_pwm_output 1\n"),
              std::string::npos);
    EXPECT_NE(GetFileContents(sysroot.file("compileMatrix.log")).find("\n-DUSING_PWM\n"), std::string::npos);
    for (int i = 0; i < 8; i++) {
        // The on-times lie in reverse order: the longest, i = 0, is read at 12 + 14 = 26 and the
        // shortest, i = 7, at 12. Half of 0x1000 is 0x800, and the last value is 0x800 >> 7 =
        // 0x10.
        EXPECT_EQ(panelPru.halfWord(12 + 2 * (7 - i)), 0x800 >> i) << "on-time " << i << ": half the period at brightness 5, halving";
    }
    output->Close();

    // A program that never publishes its period is stopped after a second.
    panelPru.publishPeriod(0);
    output = createOutput(entry);
    EXPECT_EQ(output->Init(entry), 0);
    EXPECT_EQ(warnings().back(),
              "BBBMatrix: the PRU program did not report its PWM period within a second; the panels are not driven.");
    // The state is "stop" and not "offline" because the programs had to be started before the
    // missing period could be noticed. Init then has to stop both PRUs and release the pins
    // itself.
    EXPECT_EQ(state(1), "stop");
    EXPECT_EQ(state(0), "stop");
    EXPECT_EQ(request("P2-02"), GPIORequestType::Input);
}

// Configurations that Init refuses with a warning, before any PRU starts
// and with every pin it switched back to default.
TEST_F(BBBMatrixTest, RefusedConfigurations) {
    // Each change edits the entry, the pins or the files of the simulated system before Init.
    // Limits sit close to the values used: a start at 8388508 leaves 100 channels where 6144 are
    // needed, and dataOffset counts KiB, so 320 is exactly the end of the 327680-byte region. A
    // region of 69632 bytes would hold the bare frame of 65536 bytes but not the frame with its
    // gap, 73728.
    struct Case {
        const char* what;
        std::function<void(Json::Value& entry, Json::Value& pins, PruSysroot& root)> change;
        const char* warning;
    } cases[] = {
        {"unknown interleave", [](Json::Value& e, Json::Value&, PruSysroot&) { e["panelInterleave"] = "7q"; },
         "BBBMatrix: Unable to create PanelInterleaveHandler for 7q"},
        {"interleave outside the frame", [](Json::Value& e, Json::Value&, PruSysroot&) { e["panelScan"] = 4; },
         "BBBMatrix: the panel interleave \"\" does not fit panels of 16 rows driven over 4 scan rows."},
        {"panel on output 9",
         [](Json::Value& e, Json::Value&, PruSysroot&) { e["panels"][0]["outputNumber"] = 9; },
         "BBBMatrix: panel 0 is on output 9 at chain position 0 and offset 0,0; outputs run from 0 to 7, chain "
         "positions from 0 to 15 and offsets from 0."},
        {"chain position 16", [](Json::Value& e, Json::Value&, PruSysroot&) { e["panels"][1]["panelNumber"] = 16; },
         "BBBMatrix: panel 1 is on output 0 at chain position 16 and offset 32,0; outputs run from 0 to 7, chain "
         "positions from 0 to 15 and offsets from 0."},
        {"past the channel buffer", [](Json::Value& e, Json::Value&, PruSysroot&) { e["startChannel"] = 0x800000 - 100; },
         "BBBMatrix: the panels need 6144 channels from channel 8388508, past the last channel 8388608."},
        {"missing pin file",
         [](Json::Value&, Json::Value&, PruSysroot& r) {
             std::filesystem::remove(r.file("opt/vyr/capes/pb/panels/Trellimor.json"));
         },
         "BBBMatrix: No output pin configuration for Trellimor"},
        {"pin file that does not parse",
         [](Json::Value&, Json::Value&, PruSysroot& r) { r.write("opt/vyr/capes/pb/panels/Trellimor.json", "{"); },
         "BBBMatrix: Could not read pin configuration for Trellimor"},
        {"no outputs", [](Json::Value&, Json::Value& p, PruSysroot&) { p.removeMember("outputs"); },
         "BBBMatrix: the pin configuration Test panel cape cannot be used: it lists no \"outputs\"."},
        {"controls bank 5", [](Json::Value&, Json::Value& p, PruSysroot&) { p["controls"]["gpio"] = 5; },
         "BBBMatrix: the pin configuration Test panel cape cannot be used: its controls start on GPIO bank 5; banks "
         "run from 0 to 3."},
        {"unknown data pin",
         [](Json::Value&, Json::Value& p, PruSysroot&) { p["outputs"][1]["pins"]["b2"] = "P9-99"; },
         "BBBMatrix: the pin configuration Test panel cape cannot be used: output 2's b2 pin \"P9-99\" is not a pin "
         "of this board."},
        {"dataOffset below the region", [](Json::Value&, Json::Value& p, PruSysroot&) { p["dataOffset"] = -1; },
         "BBBMatrix: the PRU memory of 327680 bytes cannot hold a frame of 65536 bytes at the pin configuration's "
         "dataOffset of -1024 bytes."},
        {"dataOffset past the region", [](Json::Value&, Json::Value& p, PruSysroot&) { p["dataOffset"] = 320; },
         "BBBMatrix: the PRU memory of 327680 bytes cannot hold a frame of 65536 bytes at the pin configuration's "
         "dataOffset of 327680 bytes."},
        {"region too small for a frame",
         [](Json::Value&, Json::Value&, PruSysroot& r) { r.write("sys/class/uio/uio0/maps/map1/size", "0x11000\n"); },
         "BBBMatrix: the PRU memory of 69632 bytes cannot hold a frame of 65536 bytes at the pin configuration's "
         "dataOffset of 0 bytes."},
        {"no build script",
         [](Json::Value&, Json::Value&, PruSysroot& r) { std::filesystem::remove(r.file("opt/vyr/src/pru/compileMatrix.sh")); },
         "BBBMatrix: the PRU program TavrinMatrix.out could not be built (it cannot be read (No such file or "
         "directory)). Check logs for details."},
        {"no PRU",
         [](Json::Value&, Json::Value&, PruSysroot& r) { std::filesystem::remove_all(r.file("sys/class/uio")); },
         "PRU 0 is not available: the PRU memory maps @ROOT@/sys/class/uio/uio0/maps/map0 and map1 cannot be read. "
         "Is the PRU overlay loaded?"},
    };
    const std::string pristineMaps = GetFileContents(sysroot.file("sys/class/uio/uio0/maps/map1/size"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Warnings outlive an output, so they are cleared for each case; otherwise back() could
        // return the message of the case before.
        WarningHolder::RemoveAllWarnings();
        Json::Value entry = MatrixEntry();
        Json::Value pins = TwoOutputPins();
        usePins(pins);
        // Some cases delete or overwrite the script, the pin file or the memory maps, so
        // everything is written afresh and no case depends on its place in the list.
        sysroot.write("opt/vyr/src/pru/compileMatrix.sh", "echo matrix > TavrinMatrix.out\necho copy > TavrinMatrixPRUCpy.out\n");
        sysroot.write("sys/class/uio/uio0/maps/map0/addr", "0x4a300000\n");
        sysroot.write("sys/class/uio/uio0/maps/map0/size", "0x80000\n");
        sysroot.write("sys/class/uio/uio0/maps/map1/addr", "0x50000000\n");
        sysroot.write("sys/class/uio/uio0/maps/map1/size", pristineMaps);
        // A program of an earlier build must not be run instead.
        mkdir((runtime + "/vyrd").c_str(), 0700);
        // The case without a build script expects "No such file or directory", which holds only if
        // Init removes this leftover before it builds.
        std::ofstream(buildFile("TavrinMatrix.out")) << "matrix";
        c.change(entry, pins, sysroot);
        // Most changes to the pins touch just the copy in memory, which has to be written out
        // again. These two cases damage the file itself, and writing it here would undo that.
        if (std::string(c.what) != "pin file that does not parse" && std::string(c.what) != "missing pin file") {
            usePins(pins);
        }
        auto output = createOutput(entry);
        EXPECT_EQ(output->Init(entry), 0);
        ASSERT_FALSE(warnings().empty());
        EXPECT_EQ(warnings().back(), ReplaceAll(c.warning, "@ROOT@", sysroot.path()));
        // "offline" means the PRU was never started; a program that ran and was halted leaves
        // "stop".
        EXPECT_EQ(state(0), "offline");
        EXPECT_EQ(state(1), "offline");
        for (const char* pin : {"P2-01", "P2-02", "P2-24"}) {
            EXPECT_NE(request(pin), GPIORequestType::Output) << pin;
        }
    }
}

} // namespace
} // namespace panels
