/*
 * Exercises the page classes through their actions and checks the result from two sides: the
 * scroll and selection state exposed by small probe subclasses, and the pixels or characters that
 * reach the emulated display. Other tests cover the handover between pages, including a page that
 * replaces itself during its own action, and the reading of the cape image from a temporary file
 * tree. The framework keeps a plain pointer to the current page, so tests with local pages clear
 * it before the page goes out of scope. The cape image tests have no display and reset the shared
 * state around each run instead.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "oled/DisplayRig.h"
#include "oled/SSD1306_OLED.h"
#include "support/TempMediaDir.h"

namespace {

// Pages with their positions in view.
class ListProbe : public ListOLEDPage {
public:
    using ListOLEDPage::ListOLEDPage;
    int topRow() const { return top; }
    int lineCount() const { return lines; }
};

// The inherited constructors keep the probe interchangeable with the real menu; it only opens up
// the protected row numbers, which would otherwise have to be read from pixels.
class MenuProbe : public MenuOLEDPage {
public:
    using MenuOLEDPage::MenuOLEDPage;
    int topRow() const { return top; }
    int selectedRow() const { return selected; }
};

class PromptProbe : public PromptOLEDPage {
public:
    using PromptOLEDPage::PromptOLEDPage;
    int selectedOption() const { return selected; }
};

std::vector<std::string> Items(int count) {
    std::vector<std::string> items;
    for (int i = 0; i < count; i++) {
        items.push_back("Item " + std::to_string(i));
    }
    return items;
}

// Both corners are inclusive, and the caller has to keep them inside the image, as at() does no
// range check.
bool AnyLit(const GreyImage& image, int x0, int y0, int x1, int y1) {
    for (int y = y0; y <= y1; y++) {
        for (int x = x0; x <= x1; x++) {
            if (image.at(x, y)) {
                return true;
            }
        }
    }
    return false;
}

TEST(OLEDPages, ListAndMenuNavigation) {
    // With 8 items and 5 visible lines the highest top row is 8 - 5 = 3. A list stops there, while
    // a menu wraps: Up from item 0 selects item 7 and moves the top to 3. Five Downs select item
    // 5, which needs rows 1 to 5 in view, so the top becomes 1. Five Ups end on item 3, still the
    // first visible row. The selected column is not checked for lists.
    struct Case {
        const char* what;
        bool menu;
        int items;
        std::vector<std::string> actions;
        int top;
        int selected;
    } cases[] = {
        {"short list stays", false, 3, {"Down", "Up"}, 0, 0},
        {"list scrolls to its end", false, 8, {"Down", "Down", "Down"}, 3, 0},
        {"list stops at its end", false, 8, {"Down", "Down", "Down", "Down"}, 3, 0},
        {"Test/Down wraps a list", false, 8, {"Down", "Down", "Down", "Test/Down"}, 0, 0},
        {"list Up at the top", false, 8, {"Up"}, 0, 0},
        {"menu Up from the first item", true, 8, {"Up"}, 3, 7},
        {"menu Down from the last item", true, 8, {"Up", "Down"}, 0, 0},
        {"menu scrolls with the selection", true, 8, {"Down", "Down", "Down", "Down", "Down"}, 1, 5},
        {"menu Up above the view", true, 8, {"Up", "Up", "Up", "Up", "Up"}, 3, 3},
        {"menu Test/Down", true, 3, {"Test/Down", "Test/Down"}, 0, 2},
    };
    for (const Case& c : cases) {
        // A new rig for each case resets the page state, so no case starts from the previous one's
        // page.
        DisplayRig rig(1);
        if (c.menu) {
            MenuProbe page("Menu", Items(c.items), nullptr);
            OLEDPage::SetCurrentPage(&page);
            for (const auto& action : c.actions) {
                EXPECT_TRUE(page.doAction(action));
            }
            EXPECT_EQ(page.topRow(), c.top) << c.what;
            EXPECT_EQ(page.selectedRow(), c.selected) << c.what;
            OLEDPage::SetCurrentPage(nullptr);
        } else {
            ListProbe page("List", Items(c.items), nullptr);
            OLEDPage::SetCurrentPage(&page);
            EXPECT_EQ(page.lineCount(), 5);
            for (const auto& action : c.actions) {
                EXPECT_TRUE(page.doAction(action));
            }
            EXPECT_EQ(page.topRow(), c.top) << c.what;
            OLEDPage::SetCurrentPage(nullptr);
        }
    }
}

TEST(OLEDPages, ScrollArrowsShowWhatIsHidden) {
    DisplayRig rig(1);
    ListProbe shortList("List", Items(3), nullptr);
    OLEDPage::SetCurrentPage(&shortList);
    EXPECT_FALSE(AnyLit(rig.image(), 114, 12, 127 - 2, 62));  // no arrows inside the frame
    ListProbe longList("List", Items(8), nullptr);
    OLEDPage::SetCurrentPage(&longList);
    GreyImage top = rig.image();
    EXPECT_FALSE(AnyLit(top, 116, 12, 125, 20));  // no up arrow
    EXPECT_TRUE(AnyLit(top, 116, 53, 125, 61));    // down arrow
    // Three steps bring the top row to 3, the last position for 8 items, so nothing is hidden
    // below and only the up arrow remains.
    for (int i = 0; i < 3; i++) {
        longList.doAction("Down");
    }
    GreyImage end = rig.image();
    EXPECT_TRUE(AnyLit(end, 116, 12, 125, 20));
    EXPECT_FALSE(AnyLit(end, 116, 53, 125, 61));
    OLEDPage::SetCurrentPage(nullptr);
}

TEST(OLEDPages, PromptOptionsSitSideBySide) {
    DisplayRig rig(1);
    std::vector<std::string> chosen;
    PromptProbe prompt("Sure?", "One", "Two", {"Yes", "No"}, [&](const std::string& o) { chosen.push_back(o); });
    OLEDPage::SetCurrentPage(&prompt);
    GreyImage image = rig.image();
    // Options row: title 12, y += 10, two text rows of 10: y = 42.
    const int y = 42;
    int firstNo = -1, firstYesDark = -1;
    // The second option is not selected, so it is drawn lit on dark and the first lit column of
    // the right half is where its text begins.
    for (int x = 65; x < 128 && firstNo < 0; x++) {
        if (AnyLit(image, x, y, x, y + 7)) {
            firstNo = x;
        }
    }
    // The first option is selected and drawn dark on a lit bar, so this scan looks for the first
    // unlit pixel. It starts at x 5, inside the bar, and covers the seven rows of a glyph.
    for (int x = 5; x < 64 && firstYesDark < 0; x++) {
        for (int row = y; row < y + 7; row++) {
            if (!image.at(x, row)) {
                firstYesDark = x;
                break;
            }
        }
    }
    // 89 is 64 + 25, so both options start at the same offset within their half of the panel.
    EXPECT_EQ(firstNo, 89);
    int yStart = 0;  // the glyph's first column with ink
    // The font holds five bytes per character, one for each column. Blank leading columns of the Y
    // cannot be told from the bar, so they are added to the expected position.
    while (ssd1306_font5x7['Y' * 5 + yStart] == 0) {
        yStart++;
    }
    EXPECT_EQ(firstYesDark, 25 + yStart);
    // Were the first column of the N blank, the scan above would have found a later column than
    // the start of the text.
    EXPECT_NE(ssd1306_font5x7['N' * 5], 0);
    EXPECT_TRUE(AnyLit(image, 4, y, 4, y + 7));  // the selection bar starts at x 4

    struct Step {
        const char* action;
        int selected;
    } steps[] = {{"Down", 1}, {"Down", 0}, {"Up", 1}, {"Test/Down", 0}, {"Back", 0}};
    // The steps continue from one another: with two options, Down and Up both wrap, Test/Down
    // advances like Down, and Back leaves the selection alone. A prompt returns false for these
    // actions, where lists and menus return true.
    for (const Step& s : steps) {
        EXPECT_FALSE(prompt.doAction(s.action));
        EXPECT_EQ(prompt.selectedOption(), s.selected) << s.action;
    }
    prompt.doAction("Up");
    prompt.doAction("Enter");
    // Exactly one entry also shows that none of the earlier steps, Back included, reached the
    // callback.
    EXPECT_EQ(chosen, std::vector<std::string>{"No"});
    OLEDPage::SetCurrentPage(nullptr);
}

TEST(OLEDPages, PromptWithoutOptionsDrawsNone) {
    DisplayRig rig(1);
    PromptProbe prompt("Note", "Nothing", "to choose", {});
    OLEDPage::SetCurrentPage(&prompt);
    // With an empty option list and no callback, moving and confirming must have nothing to index,
    // wrap around or call.
    for (const char* action : {"Down", "Up", "Enter"}) {
        EXPECT_FALSE(prompt.doAction(action));
    }
    EXPECT_FALSE(AnyLit(rig.image(), 1, 42, 126, 50));
    OLEDPage::SetCurrentPage(nullptr);
}

TEST(OLEDPages, LentDisplayDrawsNothingButSelectionMoves) {
    DisplayRig rig(1);
    MenuProbe menu("Menu", Items(8), nullptr);
    OLEDPage::SetCurrentPage(&menu);
    // Counted after the menu's first drawing, so any later message on the bus would show up as a
    // difference.
    int before = rig.device.transfers();
    OLEDPage::oledForcedOff = true;
    menu.doAction("Down");
    menu.display();
    // The return value is the height used by the title, which is 0 when nothing may be drawn.
    EXPECT_EQ(menu.displayTitle(), 0);
    OLEDPage::printString(0, 0, "x");
    EXPECT_EQ(menu.selectedRow(), 1);
    EXPECT_EQ(rig.device.transfers(), before);
    OLEDPage::oledForcedOff = false;
    OLEDPage::SetCurrentPage(nullptr);
}

// A page that records its calls and replaces itself when asked to.
class SelfReplacingPage : public OLEDPage {
public:
    // The flags belong to the test and are held by reference, so they can still be read once the
    // page is gone.
    SelfReplacingPage(bool& deleted, bool& aliveAfterSwitch) : deleted(deleted), aliveAfterSwitch(aliveAfterSwitch) {}
    ~SelfReplacingPage() override { deleted = true; }
    void displaying() override { shown++; }
    void hiding() override { hidden++; }
    bool doAction(const std::string& action) override {
        // This takes the page out of use while its own method is still running. Deleting it at
        // once would make the member access on the next line invalid, so the framework has to wait
        // until the action has returned.
        SetCurrentPage(nullptr);
        aliveAfterSwitch = !deleted && shown > 0;  // a use after free had it been deleted
        return true;
    }
    bool& deleted;
    bool& aliveAfterSwitch;
    int shown = 0;
    int hidden = 0;
};

TEST(OLEDPages, CurrentPageSwitching) {
    DisplayRig rig(1);
    bool deleted = false, aliveAfterSwitch = false;
    auto* page = new SelfReplacingPage(deleted, aliveAfterSwitch);
    // With autoDelete set the framework owns the page, which is why it is made with new and never
    // deleted here.
    page->autoDelete = true;
    OLEDPage::SetCurrentPage(page);
    OLEDPage::SetCurrentPage(page);  // again: hidden and shown, not deleted
    EXPECT_EQ(page->hidden, 1);
    EXPECT_EQ(page->shown, 2);
    EXPECT_FALSE(deleted);
    // The pointer is invalid once this call returns, so the checks below use only the local flags.
    EXPECT_TRUE(OLEDPage::ActOnCurrentPage("Enter"));
    EXPECT_TRUE(aliveAfterSwitch);  // still there inside its own call
    EXPECT_TRUE(deleted);           // and gone after it
    EXPECT_EQ(OLEDPage::GetCurrentPage(), nullptr);
    EXPECT_FALSE(OLEDPage::ActOnCurrentPage("Enter"));

    ListOLEDPage orphan("Orphan", Items(2), nullptr);
    OLEDPage::SetCurrentPage(&orphan);
    // Without a parent there is nowhere to go back to, so Back keeps the page, whereas Enter
    // closes it.
    orphan.doAction("Back");
    EXPECT_EQ(OLEDPage::GetCurrentPage(), &orphan);
    orphan.doAction("Enter");  // no parent: no page afterwards
    EXPECT_EQ(OLEDPage::GetCurrentPage(), nullptr);
}

TEST(OLEDPages, CharacterDisplayTitlesArePadded) {
    // A title gets a blank on each side and the rest is filled with equals signs: Menu takes 6 of
    // 16 columns, leaving 5 per side. Network Status with blanks would fill all 16, so the blanks
    // give way to one sign per side. For the 13-letter title 3 columns are left, split into 1
    // before and 2 after.
    struct Case {
        int type, columns, rows;
        const char* title;
        const char* shown;
    } cases[] = {
        {11, 16, 2, "Menu", "===== Menu ====="},
        {13, 20, 4, "Status", "====== Status ======"},
        {11, 16, 2, "Network Status", "=Network Status="},
        {11, 16, 2, "Abcdefghijklm", "=Abcdefghijklm=="},
    };
    for (const Case& c : cases) {
        DisplayRig rig(c.type, c.columns, c.rows);
        ASSERT_TRUE(rig.initialized);
        EXPECT_EQ(OLEDPage::oledType, OLEDPage::CHARACTER_LCD);
        ListProbe page(c.title, {"one", "two", "three"}, nullptr);
        // The title uses one row, and the others are list lines.
        EXPECT_EQ(page.lineCount(), c.rows - 1);
        OLEDPage::SetCurrentPage(&page);
        std::vector<std::string> grid = rig.grid();
        EXPECT_EQ(grid[0], c.shown);
        EXPECT_EQ(grid[1].substr(0, 3), "one");
        EXPECT_TRUE(rig.device.inspect([&] { return rig.lcd.backlight && rig.lcd.displayOn; }));
        OLEDPage::SetCurrentPage(nullptr);
    }
}

TEST(OLEDPages, CharacterDisplayShowsTheSelectionAsTheCursor) {
    DisplayRig rig(13, 20, 4);
    MenuProbe menu("Menu", Items(5), nullptr);
    OLEDPage::SetCurrentPage(&menu);
    menu.doAction("Down");
    std::vector<std::string> grid = rig.grid();
    EXPECT_EQ(grid[2].substr(0, 6), "Item 1");
    EXPECT_TRUE(rig.device.inspect([&] { return rig.lcd.blink; }));
    // Item 1 is on row 2, below the title and Item 0. In the controller's memory, row 2 of such a
    // display directly follows the 20 characters of row 0, hence address 20.
    EXPECT_EQ(rig.device.inspect([&] { return rig.lcd.address; }), 0x14);  // row 2 of a 20-column display
    OLEDPage::displayOff();
    EXPECT_EQ(rig.grid()[0], std::string(20, ' '));
    EXPECT_FALSE(rig.device.inspect([&] { return rig.lcd.backlight; }));
    OLEDPage::SetCurrentPage(nullptr);
}

class CapeImageTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetPageFramework();
        char pattern[] = "/tmp/vyr-sysroot-XXXXXX";
        sysroot = mkdtemp(pattern);
        std::filesystem::create_directories(sysroot + "/tmp");
        // Paths are looked up below this directory, so the tests never read or change the
        // machine's own /tmp.
        setenv("VYR_SYSROOT", sysroot.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("VYR_SYSROOT");
        std::filesystem::remove_all(sysroot);
        ResetPageFramework();
    }
    TempMediaDir media;
    std::string sysroot;
};

const char* XBM = R"(#define cape_width 12
#define cape_height 2

static unsigned char cape_bits[] = { 0x01, ff,
   zz, 0x80,
   0x0F, 0xF0 }; 0x11,
)";

// Each byte has its bit order reversed and is then inverted: 0x01 becomes 0x80 and then 0x7F, and
// 0x80 becomes 0x01 and then 0xFE. A value without the 0x prefix counts (ff gives 0x00), and zz is
// skipped. The field that holds the closing brace and the value after it add nothing, which leaves
// four bytes, enough for two rows of 12 pixels at two bytes each.
TEST_F(CapeImageTest, XbmBytesAreReversedAndInverted) {
    media.write("tmp/cape-image.xbm", XBM);
    OLEDPage::readCapeImage();
    EXPECT_EQ(OLEDPage::_capeImage, (std::vector<uint8_t>{0x7F, 0x00, 0xFE, 0x0F}));
    EXPECT_EQ(OLEDPage::_capeImageWidth, 12);
    EXPECT_EQ(OLEDPage::_capeImageHeight, 2);
    OLEDPage::readCapeImage();  // a second read appends
    EXPECT_EQ(OLEDPage::_capeImage.size(), 8u);
}

TEST_F(CapeImageTest, SharedFallbackOnlyFromRootOrThisUser) {
    std::string shared = sysroot + "/tmp/cape-image.xbm";
    // The media directory holds no image here, so the reader falls back to the shared file.
    std::ofstream(shared) << XBM;
    OLEDPage::readCapeImage();
    EXPECT_EQ(OLEDPage::_capeImage.size(), 4u);

    // Reads append, so the image is cleared to make the next check see only the new read.
    ResetPageFramework();
    // The file now belongs to an id that is neither root nor this user. Changing the owner takes
    // root's rights, and without them the assertion ends the test here.
    ASSERT_EQ(chown(shared.c_str(), 65534, 65534), 0);
    testing::internal::CaptureStdout();
    OLEDPage::readCapeImage();
    EXPECT_NE(testing::internal::GetCapturedStdout().find("not a regular file owned by root or this user"),
              std::string::npos);
    EXPECT_TRUE(OLEDPage::_capeImage.empty());

    std::string target = sysroot + "/elsewhere.xbm";
    // The target is a valid image owned by this user, so only the link itself can be the reason
    // for refusing it.
    std::ofstream(target) << XBM;
    std::filesystem::remove(shared);
    std::filesystem::create_symlink(target, shared);
    OLEDPage::readCapeImage();
    EXPECT_TRUE(OLEDPage::_capeImage.empty());
}

TEST(OLEDPages, SplitAndTrim) {
    // Empty pieces are dropped after trimming, so blank input gives no entries, and repeated
    // separators, like the two spaces in the last case, act as one.
    EXPECT_EQ(splitAndTrim("", ','), std::vector<std::string>{});
    EXPECT_EQ(splitAndTrim(" a , ,b\t,", ','), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(splitAndTrim("#define  x_width 8", ' '), (std::vector<std::string>{"#define", "x_width", "8"}));
}

} // namespace
