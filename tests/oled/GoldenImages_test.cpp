/*
 * Compares complete screens with stored images, and for a character display with the expected text
 * rows. The graphic tests draw through the real pages and driver, take the picture out of the rig
 * and hand it to CompareWithGolden, whose empty result means a match. Fixed host, address and time
 * texts keep the home page the same from run to run. The steps of the parameterized test build on
 * each other, since each key press starts from the page and selection left by the previous one.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "oled/DisplayRig.h"
#include "support/TempMediaDir.h"

namespace {

// What the panel shows for each screen, against the committed images in
// tests/oled/golden (VYR_UPDATE_GOLDEN=1 rewrites them).
class GoldenImages : public ::testing::TestWithParam<int> {};

TEST_P(GoldenImages, HomeMenuAndPrompt) {
    const int type = GetParam();
    DisplayRig rig(type);
    ASSERT_TRUE(rig.initialized);
    const std::string suffix = "-type" + std::to_string(type);

    VyrStatusOLEDPage home(std::make_unique<FixedStatus>());
    OLEDPage::SetCurrentPage(&home);
    EXPECT_EQ(CompareWithGolden(rig.image(), "home" + suffix), "");

    OLEDPage::ActOnCurrentPage("Enter");
    OLEDPage::ActOnCurrentPage("Down");
    EXPECT_EQ(OLEDPage::GetCurrentPage(), home.menu());
    EXPECT_EQ(CompareWithGolden(rig.image(), "menu" + suffix), "");

    // The selection goes from item 1 to item 2, the restart entry, and Enter opens its prompt.
    OLEDPage::ActOnCurrentPage("Down");
    OLEDPage::ActOnCurrentPage("Enter");  // Restart Display
    EXPECT_EQ(CompareWithGolden(rig.image(), "prompt" + suffix), "");
    OLEDPage::ActOnCurrentPage("Down");
    OLEDPage::ActOnCurrentPage("Enter");  // No: back to the menu
    EXPECT_EQ(OLEDPage::GetCurrentPage(), home.menu());
    // The page is a local that is destroyed before the rig, so the framework must let go of it
    // first.
    OLEDPage::SetCurrentPage(nullptr);
}

// Together these cover command sets 0, 1 and 2, heights of 64, 32 and 128, and one upside-down
// panel (type 4).
INSTANTIATE_TEST_SUITE_P(DisplayTypes, GoldenImages, ::testing::Values(1, 4, 5, 9));

// A 48 x 24 cape image: a frame with a diagonal, lit where the XBM has 0.
std::string CapeXbm() {
    const int width = 48, height = 24;
    std::ostringstream xbm;
    xbm << "#define cape_width " << width << "\n#define cape_height " << height
        << "\nstatic unsigned char cape_bits[] = {\n";
    for (int y = 0; y < height; y++) {
        for (int byte = 0; byte < width / 8; byte++) {
            // All bits start at 1, which is dark, and lit pixels are cleared. In row 3 the first
            // byte loses bit 0 (frame) and bit 6 (diagonal, x = 2 * 3), giving 0xBE.
            int bits = 0xFF;
            for (int bit = 0; bit < 8; bit++) {
                int x = byte * 8 + bit;
                if (x == 0 || y == 0 || x == width - 1 || y == height - 1 || x == 2 * y) {
                    bits &= ~(1 << bit);  // XBM: least significant bit first
                }
            }
            xbm << "0x" << std::hex << bits << std::dec << ", ";
        }
        xbm << "\n";
    }
    xbm << "};\n";
    return xbm.str();
}

TEST(GoldenImage, BootingNoticeWithTheCapeImage) {
    TempMediaDir media;
    media.write("tmp/cape-image.xbm", CapeXbm());
    DisplayRig rig(1);
    ASSERT_TRUE(rig.initialized);
    OLEDPage::oledForcedOff = true;  // drawn whatever the hand-off says
    OLEDPage::displayBootingNotice();
    EXPECT_EQ(OLEDPage::_capeImageWidth, 48);
    EXPECT_EQ(CompareWithGolden(rig.image(), "booting-type1"), "");
}

TEST(GoldenImage, HomeOnACharacterDisplay) {
    DisplayRig rig(13, 20, 4);
    VyrStatusOLEDPage home(std::make_unique<FixedStatus>());
    OLEDPage::SetCurrentPage(&home);
    // Text rows are padded with blanks to all 20 columns, and only the first of the two addresses
    // appears.
    std::vector<std::string> expected = {"===== vyr-show =====", "eth0 192.168.1.20   ", "Sat 21:04:05        ",
                                         "Up 2d 03:04         "};
    EXPECT_EQ(rig.grid(), expected);
    OLEDPage::SetCurrentPage(nullptr);
}

} // namespace
