/*
 * Checks how a display type number turns into panel geometry, command set and rotation, and what
 * the driver then draws and measures. Tests that need a panel build a DisplayRig, which runs the
 * framework's own setup against an emulated bus, and then read the process-wide values that setup
 * leaves behind. Two of them flush the buffer and look at the result, as bus traffic or as the
 * panel's image. The last test works without a rig, because it needs a bus device that refuses to
 * open.
 */
#include <gtest/gtest.h>

#include "oled/DisplayRig.h"
#include "oled/SSD1306DisplayDriver.h"
#include "oled/SSD1306_OLED.h"

namespace {

// The first lit pixel of an image in reading order, or (-1, -1).
std::pair<int, int> FirstLit(const GreyImage& image) {
    // Rows are the outer loop, so the topmost lit row wins, and the leftmost pixel within it.
    for (int y = 0; y < image.height; y++) {
        for (int x = 0; x < image.width; x++) {
            if (image.at(x, y)) {
                return {x, y};
            }
        }
    }
    return {-1, -1};
}

TEST(SSD1306DisplayDriver, TypesSetGeometryCommandSetAndRotation) {
    // Each even type repeats the geometry and command set of the odd type before it, but with
    // rotation 2 and flipped set.
    struct Case {
        int type;
        int width, height, commandSet, rotation, oledType;
        bool flipped;
    } cases[] = {
        {1, 128, 64, 0, 0, 2, false}, {2, 128, 64, 0, 2, 2, true},   {3, 128, 32, 0, 0, 1, false},
        {4, 128, 32, 0, 2, 1, true},  {5, 128, 64, 1, 0, 2, false},  {6, 128, 64, 1, 2, 2, true},
        {7, 128, 64, 0, 0, 3, false}, {8, 128, 64, 0, 2, 3, true},   {9, 128, 128, 2, 0, 2, false},
        {10, 128, 128, 2, 2, 2, true},
    };
    for (const Case& c : cases) {
        DisplayRig rig(c.type);
        ASSERT_TRUE(rig.initialized) << c.type;
        EXPECT_EQ(OLEDPage::GetLEDDisplayWidth(), c.width) << c.type;
        EXPECT_EQ(OLEDPage::GetLEDDisplayHeight(), c.height) << c.type;
        EXPECT_EQ(LED_DISPLAY_TYPE, c.commandSet) << c.type;
        EXPECT_EQ(getRotation(), c.rotation) << c.type;
        EXPECT_EQ(OLEDPage::oledType, c.oledType) << c.type;
        EXPECT_EQ(OLEDPage::oledFlipped, c.flipped) << c.type;
        EXPECT_EQ(OLEDPage::GetI2CBus(), 2);
        EXPECT_EQ(rig.device.address, 0x3C);
        EXPECT_EQ(rig.device.openedPath, "/dev/i2c-2");
        EXPECT_EQ(OLEDPage::getMinimumRefresh(), 1000);
    }
}

// A driver made after another one does not keep the first one's command set.
TEST(SSD1306DisplayDriver, EveryTypeSetsItsCommandSet) {
    { DisplayRig grey(9); }
    DisplayRig rig(1);
    EXPECT_EQ(LED_DISPLAY_TYPE, 0);
    // Setup has already sent messages, so only the difference across the flush is counted.
    int before = rig.device.transfers();
    OLEDPage::flushDisplay();
    EXPECT_EQ(rig.device.transfers() - before, 14);
}

TEST(SSD1306DisplayDriver, UpsideDownTextLandsBottomRight) {
    DisplayRig rig(4);
    OLEDPage::printString(0, 0, "A");
    OLEDPage::flushDisplay();
    GreyImage image = rig.image();
    EXPECT_EQ(image.height, 32);
    auto [x, y] = FirstLit(image);
    // A 6 x 8 character cell at the origin, turned by 180 degrees, covers x 122 to 127 (128 - 6)
    // and y 24 to 31 (32 - 8). The y check holds for the whole image, as FirstLit returns the
    // topmost row.
    EXPECT_GE(x, 122);
    EXPECT_GE(y, 24);
}

TEST(SSD1306DisplayDriver, FontsAndCentring) {
    DisplayRig rig(1);
    SSD1306DisplayDriver driver(1);
    EXPECT_TRUE(driver.setFont("Roboto_Medium_14"));
    EXPECT_EQ(getTextWidth(" "), 4);
    EXPECT_FALSE(driver.setFont("Roboto"));
    EXPECT_EQ(getTextWidth(" "), 4);  // still the proportional font
    EXPECT_TRUE(driver.setFont(""));
    EXPECT_EQ(getTextWidth(" "), 5);
    // The width counts 5 for each character, so the start is (128 - 20) / 2 = 54, while the cursor
    // advances 6 for each and ends at 78.
    driver.printStringCentered(0, "abcd", true);  // 20 wide: starts at 54
    EXPECT_EQ(getCursorX(), 54 + 4 * 6);
}

TEST(SSD1306DisplayDriver, UnusableDisplayLeavesNoDriver) {
    testing::internal::CaptureStdout();
    {
        SocketI2CDevice device([](const std::vector<uint8_t>&) {});
        device.refuseOpen = true;
        I2C_DEV_2.system = &device;
        EXPECT_FALSE(OLEDPage::InitializeDisplay(1));
        // The bus points at the local device, so the real system has to be back before the block
        // ends and destroys it.
        I2C_DEV_2.system = &I2CSystem::real();
    }
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Could not open the display's I2C device"), std::string::npos);
    EXPECT_NE(out.find("(Main)i2c: OOPS! Something Went Wrong"), std::string::npos);
    EXPECT_EQ(OLEDPage::oledType, OLEDPage::NO_DISPLAY);
    EXPECT_EQ(OLEDPage::GetLEDDisplayHeight(), 32);  // no driver
    OLEDPage::SetOLEDType(OLEDPage::GRAPHIC);
    // An unknown type fails without touching oledType, unlike the refused open above, which set
    // NO_DISPLAY.
    EXPECT_FALSE(OLEDPage::InitializeDisplay(21));
    EXPECT_EQ(OLEDPage::oledType, OLEDPage::GRAPHIC);
}

} // namespace
