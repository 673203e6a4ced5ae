/*
 * Chooses and owns the display driver, tracks the current page, and implements the title, list,
 * menu and prompt pages. InitializeDisplay sets the driver and the type flags that page
 * constructors and drawing code read, so it has to run before pages are built. Actions and
 * iterations reach the current page through ActOnCurrentPage and IterateCurrentPage; a page
 * answers by changing its selection and redrawing the whole frame, or by calling SetCurrentPage. A
 * page replaced during such a call is deleted only after the call has returned.
 */
#include "oled/OLEDPages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>

#include "base/UniqueFd.h"
#include "base/files.h"
#include "base/strings.h"
#include "oled/I2C1602_2004_DisplayDriver.h"
#include "oled/SSD1306DisplayDriver.h"

// SetCurrentPage takes ownership of a page only when its autoDelete is set; other pages have to
// outlive their time as current page.
OLEDPage* OLEDPage::currentPage = nullptr;
int OLEDPage::oledType = OLEDPage::GRAPHIC;
bool OLEDPage::oledFlipped = false;
bool OLEDPage::oledForcedOff = false;
bool OLEDPage::has4DirectionControls = false;
// One bit per pixel, with each row padded to whole bytes, as displayBootingNotice works out its
// size.
std::vector<uint8_t> OLEDPage::_capeImage;
int OLEDPage::_capeImageWidth = 0;
int OLEDPage::_capeImageHeight = 0;

namespace {

// Null before a successful InitializeDisplay and again after a failed one, which is why the
// drawing calls below test it.
std::unique_ptr<DisplayDriver> displayDriver;
int DISPLAY_I2CBUS = 0;
// Stored even when the display fails to open, so that ReinitializeDisplay can try the same type
// again.
int DISPLAY_TYPE = 0;

// Pages replaced inside their own doAction or doIteration, deleted when that
// call has returned.
std::vector<std::unique_ptr<OLEDPage>> retiredPages;
// A count rather than a flag, so that the end of a nested call does not delete pages an outer call
// is still running in.
int pageCallDepth = 0;

// Display types 1-10: the graphic panels.
//   type  panel                          command set  oledType  flipped
//   1/2   128x64                         0            2         2
//   3/4   128x32                         0            1         4
//   5/6   128x64                         1            2         6
//   7/8   128x64, large title unflipped  0            3         8
//   9/10  128x128 grey                   2            2         10
// Types 11-20 are character LCDs (I2C1602_2004_DisplayDriver), oledType 4.
int GraphicOLEDType(int displayType) {
    switch (displayType) {
        case 3:
        case 4: return OLEDPage::SMALL_128x32;
        case 7:
        case 8: return OLEDPage::LARGE_TITLE_128x64;
        // The 128x128 panels land here too; TitledOLEDPage tells them apart by their height.
        default: return OLEDPage::GRAPHIC;
    }
}

// Row of the bottom edge of the title frame, by content lines.
int TitleFrameBottom(int lines) {
    switch (lines) {
        case 1: return 15;
        case 2: return 23;
        case 3: return 31;
        case 4: return 47;
        case 11: return 127;
        default: return 63;
    }
}

// Marks a running page call for its own lifetime, so the count also drops when the call throws.
// The outermost one to end deletes the retired pages.
class PageCall {
public:
    PageCall() { pageCallDepth++; }
    ~PageCall() {
        if (--pageCallDepth == 0) {
            retiredPages.clear();
        }
    }
    PageCall(const PageCall&) = delete;
    PageCall& operator=(const PageCall&) = delete;
};

// XBM bytes are LSB-first with 1 = dark; the cape image keeps MSB-first
// bytes with 1 = lit.
uint8_t CapeImageByte(unsigned long xbm) {
    static const uint8_t reverselookup[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
    uint8_t lit = static_cast<uint8_t>(~xbm & 0xFF);
    // Inverting comes first, then each nibble is reversed and the two change places: 0x01, only
    // the leftmost pixel dark, becomes 0xFE and then 0x7F.
    return static_cast<uint8_t>(reverselookup[lit & 0x0F] << 4 | reverselookup[lit >> 4]);
}

// Parses the data pieces of one line; false once the data has ended.
bool ReadCapeImageData(const std::string& line) {
    for (const std::string& piece : splitAndTrim(line, ',')) {
        if (piece.find('}') != std::string::npos) {
            return false;
        }
        char* end = nullptr;
        unsigned long value = strtoul(piece.c_str(), &end, 16);
        // Counts only a piece that was read to its end as hex; a piece without digits or with
        // other text after them is skipped.
        if (end != piece.c_str() && *end == '\0') {
            OLEDPage::_capeImage.push_back(CapeImageByte(value));
        }
    }
    return true;
}

// The third field of a "#define name_width 128" line, when it has one.
void ReadCapeImageSize(const std::string& line, int& size) {
    std::vector<std::string> fields = splitAndTrim(line, ' ');
    // Repeated spaces leave no empty fields, so the number stays at index 2. A shorter line leaves
    // the size as it was.
    if (fields.size() >= 3) {
        size = atoi(fields[2].c_str());
    }
}

// The shared temporary folder's image, opened only when it is a regular file
// of root or of this user: anyone can put a file there.
UniqueFd OpenSharedCapeImage(const std::string& path) {
    // O_NOFOLLOW refuses a symbolic link as the last path element, and O_NONBLOCK keeps a FIFO
    // from blocking the open. The checks below use the descriptor, not the path, so they apply to
    // the very file that is read later.
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!fd.valid() || fstat(fd.get(), &st) != 0) {
        return UniqueFd();
    }
    if (!S_ISREG(st.st_mode) || (st.st_uid != 0 && st.st_uid != geteuid())) {
        printf("Ignoring the cape image %s: it is not a regular file owned by root or this user\n", path.c_str());
        return UniqueFd();
    }
    return fd;
}

} // namespace

bool OLEDPage::InitializeDisplay(int displayType) {
    // An out-of-range type changes nothing: the present driver and flags stay in use.
    if (displayType > 20 || displayType < 0) {
        return false;
    }
    DISPLAY_TYPE = displayType;
    displayDriver.reset();
    if (displayType == 0) {
        oledType = NO_DISPLAY;
        return false;
    }
    bool lcd = displayType > 10;
    if (lcd) {
        displayDriver = std::make_unique<I2C1602_2004_DisplayDriver>(displayType);
    } else {
        displayDriver = std::make_unique<SSD1306DisplayDriver>(displayType);
    }
    if (!displayDriver->initialize(DISPLAY_I2CBUS)) {
        displayDriver.reset();
        oledType = NO_DISPLAY;
        return false;
    }
    // Set only after the driver has opened, so a failed start leaves NO_DISPLAY.
    oledType = lcd ? CHARACTER_LCD : GraphicOLEDType(displayType);
    // Even graphic types are the flipped ones, for example 4 but not 3; character displays are
    // never flipped.
    oledFlipped = !lcd && displayType % 2 == 0;
    return true;
}

bool OLEDPage::ReinitializeDisplay() { return InitializeDisplay(DISPLAY_TYPE); }

int OLEDPage::GetI2CBus() { return DISPLAY_I2CBUS; }

void OLEDPage::SetCurrentPage(OLEDPage* page) {
    OLEDPage* previous = currentPage;
    if (previous) {
        previous->hiding();
        // The old page may be the caller, as when a list handles Enter, so it is retired rather
        // than deleted here. Setting the same page again must not retire it, since it stays
        // current.
        if (previous->autoDelete && previous != page) {
            retiredPages.emplace_back(previous);
        }
    }
    currentPage = page;
    if (page) {
        page->displaying();
    }
    deleteRetiredPages();
}

void OLEDPage::deleteRetiredPages() {
    // Outside a page call nothing is running in the retired pages, so they go at once; otherwise
    // the last PageCall deletes them.
    if (pageCallDepth == 0) {
        retiredPages.clear();
    }
}

bool OLEDPage::ActOnCurrentPage(const std::string& action) {
    if (!currentPage) {
        return false;
    }
    // Destroyed after doAction has returned its result, so the page can replace itself and still
    // finish its own code.
    PageCall call;
    return currentPage->doAction(action);
}

bool OLEDPage::IterateCurrentPage(bool& displayOn) {
    if (!currentPage) {
        return false;
    }
    PageCall call;
    return currentPage->doIteration(displayOn);
}

void OLEDPage::readCapeImage() {
    std::string path = getVyrMediaDir() + "/tmp/cape-image.xbm";
    UniqueFd fd;
    // The media folder's image wins; the shared one is used only when that file does not exist,
    // and without either the image and its size stay unchanged.
    if (FileExists(path)) {
        fd.reset(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    } else if (std::string shared = SystemPath("/tmp/cape-image.xbm"); FileExists(shared)) {
        fd = OpenSharedCapeImage(shared);
    } else {
        return;
    }
    if (!fd.valid()) {
        return;
    }
    // Reads through the descriptor already opened, so a file put at the path in the meantime is
    // not picked up.
    std::ifstream in("/proc/self/fd/" + std::to_string(fd.get()));
    bool inData = false;
    for (std::string line; std::getline(in, line);) {
        line = TrimWhiteSpace(line);
        if (inData) {
            inData = ReadCapeImageData(line);
        } else if (line.empty()) {
            continue;
        } else if (line.find("_width") != std::string::npos) {
            ReadCapeImageSize(line, _capeImageWidth);
        } else if (line.find("_height") != std::string::npos) {
            ReadCapeImageSize(line, _capeImageHeight);
        } else if (size_t brace = line.find('{'); brace != std::string::npos) {
            // Data may start on the brace's own line; later lines are all read as data until one
            // holds the closing brace.
            inData = ReadCapeImageData(line.substr(brace + 1));
        }
    }
}

void OLEDPage::displayBootingNotice(const std::string& text) {
    if (!displayDriver) {
        return;
    }
    readCapeImage();
    std::vector<uint8_t> image = _capeImage;
    // Rows take whole bytes: 128 x 64 needs 16 * 64 = 1024. A file with less data is padded with
    // dark pixels, because drawBitmap gets no length and would read past the end. Negative sizes
    // count as 0.
    size_t needed = static_cast<size_t>((std::max(_capeImageWidth, 0) + 7) / 8) * std::max(_capeImageHeight, 0);
    if (image.size() < needed) {
        image.resize(needed, 0);
    }
    displayDriver->clearDisplay();
    displayDriver->printString(0, 0, text.empty() ? "VYR Booting..." : text, true);
    displayDriver->drawBitmap(0, 20, image.data(), static_cast<int16_t>(_capeImageWidth),
                              static_cast<int16_t>(_capeImageHeight), true);
    displayDriver->flushDisplay();
}

// Without a driver, pages still get a size to lay themselves out by, 128 x 32.
int OLEDPage::GetLEDDisplayWidth() { return displayDriver ? displayDriver->getWidth() : 128; }
int OLEDPage::GetLEDDisplayHeight() { return displayDriver ? displayDriver->getHeight() : 32; }
int OLEDPage::getMinimumRefresh() { return displayDriver ? displayDriver->getMinimumRefresh() : 1000; }

void OLEDPage::clearDisplay() {
    if (displayDriver) {
        displayDriver->clearDisplay();
    }
}

void OLEDPage::flushDisplay() {
    if (displayDriver) {
        displayDriver->flushDisplay();
    }
}

void OLEDPage::displayOff() {
    if (displayDriver) {
        displayDriver->displayOff();
    }
}

void OLEDPage::printString(int x, int y, const std::string& text, bool white) {
    // Text is also dropped while the display is forced off; the shape calls below test only for a
    // driver.
    if (displayDriver && !oledForcedOff) {
        displayDriver->printString(x, y, text, white);
    }
}

void OLEDPage::printStringCentered(int y, const std::string& text, bool white) {
    if (displayDriver && !oledForcedOff) {
        displayDriver->printStringCentered(y, text, white);
    }
}

void OLEDPage::fillTriangle(int16_t x0, int16_t y0, int16_t x1, int16_t y1, int16_t x2, int16_t y2, bool white) {
    if (displayDriver) {
        displayDriver->fillTriangle(x0, y0, x1, y1, x2, y2, white);
    }
}

void OLEDPage::drawLine(int16_t x0, int16_t y0, int16_t x1, int16_t y1, bool white) {
    if (displayDriver) {
        displayDriver->drawLine(x0, y0, x1, y1, white);
    }
}

void OLEDPage::drawBitmap(int16_t x, int16_t y, const uint8_t* bitmap, int16_t w, int16_t h, bool white) {
    if (displayDriver) {
        displayDriver->drawBitmap(x, y, bitmap, w, h, white);
    }
}

void OLEDPage::drawRect(int16_t x, int16_t y, int16_t w, int16_t h, bool white) {
    if (displayDriver) {
        displayDriver->drawRect(x, y, w, h, white);
    }
}

void OLEDPage::fillRect(int16_t x, int16_t y, int16_t w, int16_t h, bool white) {
    if (displayDriver) {
        displayDriver->fillRect(x, y, w, h, white);
    }
}

TitledOLEDPage::TitledOLEDPage(const std::string& title) : title(title) {
    int height = GetLEDDisplayHeight();
    // Content rows under the title: 11 on a 128-row panel and 5 on a 64-row one. A two-row
    // character display has height 16, which leaves 16 / 8 - 1 = 1.
    lines = height == 128 ? 11 : 5;
    if (oledType == SMALL_128x32) {
        lines = 3;
    } else if (oledType == CHARACTER_LCD) {
        lines = height / 8 - 1;
    } else if (oledType == LARGE_TITLE_128x64 && oledFlipped) {
        lines = 4;
    }
}

// Returns the y of the first content row, which the callers continue from; the value depends on
// the title style and on the number of lines.
int TitledOLEDPage::displayTitle() {
    if (oledForcedOff) {
        return 0;
    }
    if (oledType == LARGE_TITLE_128x64 && !oledFlipped) {
        // When the large font is missing, the title is printed in the current font, four pixels
        // lower. After a large title the built-in font has to come back, or the content would be
        // drawn large as well.
        if (displayDriver && displayDriver->setFont("Roboto_Medium_14")) {
            printStringCentered(0, title, true);
            displayDriver->setFont("");
        } else {
            printStringCentered(4, title, true);
        }
        return 16;
    }
    if (oledType == CHARACTER_LCD) {
        std::string text = title;
        int n = GetLEDDisplayWidth() / 6 - static_cast<int>(title.length());
        if (n >= 5) {
            text = " " + title + " ";
            n -= 2;
        }
        // Fills the row with "=" on both sides, an odd remainder going to the right. On 16 columns
        // "Menu" has n = 12, then 10 after the spaces, giving five on each side; "Setup" ends with
        // n = 9, giving four on the left and five on the right. A title wider than the row gets
        // none.
        for (int i = 0; i < n; i += 2) {
            text = i == n - 1 ? text + "=" : "=" + text + "=";
        }
        printString(0, 0, text, true);
        return 8;
    }
    int bottom = TitleFrameBottom(lines);
    fillRect(0, 0, 128, 8, true);
    drawRect(0, 0, 128, static_cast<int16_t>(bottom + 1), true);
    printStringCentered(0, title, false);
    // The start and rowStep together keep the rows inside the frame: five lines start at 12 and
    // end by 12 + 5 * 10 = 62, above the bottom edge at 63.
    return bottom >= 51 ? 12 : bottom >= 33 ? 11 : 8;
}

int TitledOLEDPage::rowStep() const { return lines <= 3 ? 8 : lines == 4 ? 9 : 10; }

ListOLEDPage::ListOLEDPage(const std::string& title, const std::vector<std::string>& items, OLEDPage* parent)
    : TitledOLEDPage(title), items(items), parent(parent) {}

void ListOLEDPage::displaying() {
    // Showing the page again starts at the top, while display keeps the scroll position for
    // redraws.
    top = 0;
    display();
}

void ListOLEDPage::display() { displayList(-1); }

// Draws the window of items from top on; -1 highlights none, since no item has that index.
void ListOLEDPage::displayList(int highlighted) {
    if (oledForcedOff) {
        return;
    }
    clearDisplay();
    int y = displayTitle();
    displayScrollArrows(y);
    const int x = oledType == CHARACTER_LCD ? 0 : 6;
    const int count = static_cast<int>(items.size());
    for (int i = top; i < count && i < top + lines; i++, y += rowStep()) {
        bool lit = i == highlighted;
        if (lit) {
            // With scroll arrows the bar is narrower and ends before x = 114, clear of the arrows
            // that start at 116. A character display ignores the bar and shows the dark text's
            // start as its cursor.
            fillRect(4, static_cast<int16_t>(y), count <= lines ? 120 : 110, 8, true);
        }
        printString(x, y, items[i], !lit);
    }
    flushDisplay();
}

void ListOLEDPage::displayScrollArrows(int y) {
    const int count = static_cast<int>(items.size());
    if (count <= lines) {
        return;
    }
    if (top > 0) {
        fillTriangle(116, static_cast<int16_t>(y + 8), 125, static_cast<int16_t>(y + 8), 120, static_cast<int16_t>(y));
    }
    if (top + lines < count) {
        // Base of the down arrow, whose tip is 8 pixels lower and stays inside the title frame: 53
        // + 8 = 61 for five lines, with the edge at 63.
        int a = lines == 11 ? 117 : lines == 5 ? 53 : lines == 4 ? 37 : 21;
        fillTriangle(116, static_cast<int16_t>(a), 125, static_cast<int16_t>(a), 120, static_cast<int16_t>(a + 8));
    }
}

bool ListOLEDPage::doAction(const std::string& action) {
    const int count = static_cast<int>(items.size());
    if (action == "Down" || action == "Test/Down") {
        if (top + lines < count) {
            top++;
        } else if (action == "Test/Down") {
            // Only "Test/Down" wraps, so one test button can reach every item; "Down" stops at the
            // end.
            top = 0;
        }
        display();
    } else if (action == "Up") {
        if (top > 0) {
            top--;
        }
        display();
    } else if (action == "Enter") {
        // Without a parent, Enter leaves no current page, while Back does nothing.
        SetCurrentPage(parent);
    } else if (action == "Back" && parent) {
        SetCurrentPage(parent);
    }
    return true;
}

MenuOLEDPage::MenuOLEDPage(const std::string& title, const std::vector<std::string>& items, OLEDPage* parent)
    : ListOLEDPage(title, items, parent) {}

MenuOLEDPage::MenuOLEDPage(const std::string& title, const std::vector<std::string>& items, Callback callback,
                           OLEDPage* parent)
    : ListOLEDPage(title, items, parent), callback(std::move(callback)) {}

void MenuOLEDPage::displaying() {
    top = 0;
    selected = 0;
    display();
}

void MenuOLEDPage::display() { displayList(selected); }

bool MenuOLEDPage::doAction(const std::string& action) {
    const int count = static_cast<int>(items.size());
    if (action == "Down" || action == "Test/Down") {
        selected++;
        if (selected >= count) {
            selected = 0;
            top = 0;
        } else if (selected - top >= lines) {
            // Scrolls just far enough to keep the selection on the last row: with five lines,
            // moving to item 5 sets top to 1.
            top = selected - lines + 1;
        }
        display();
    } else if (action == "Up") {
        if (selected == 0) {
            selected = count - 1;
            // Wrapping upwards shows the end of the list: with seven items and five lines,
            // selected is 6 and top is 2. A list that fits keeps top at 0.
            top = std::max(0, selected - lines + 1);
        } else {
            selected--;
            // The window moves only when the selection rises above it.
            top = std::min(top, selected);
        }
        display();
    } else if (action == "Enter") {
        if (selected >= 0 && selected < count) {
            // The callback gets a reference into this page's items. It stays valid when the
            // callback changes the page, as long as the action came through ActOnCurrentPage,
            // which delays the deletion.
            itemSelected(items[selected]);
        }
    } else if (action == "Back" && parent) {
        SetCurrentPage(parent);
    }
    return true;
}

void MenuOLEDPage::itemSelected(const std::string& item) {
    if (callback) {
        callback(item);
    }
}

PromptOLEDPage::PromptOLEDPage(const std::string& title, const std::string& line1, const std::string& line2,
                               const std::vector<std::string>& options, Callback callback)
    : TitledOLEDPage(title), line1(line1), line2(line2), options(options), callback(std::move(callback)) {}

void PromptOLEDPage::displaying() {
    selected = 0;
    display();
}

void PromptOLEDPage::display() {
    if (oledForcedOff) {
        return;
    }
    clearDisplay();
    int y = displayTitle();
    // Small displays give up text first: with one content line only the options are drawn, with
    // two also line1, and from three on line2 as well.
    if (lines >= 5) {
        y += 10;
    }
    if (lines >= 2) {
        printStringCentered(y, line1, true);
        y += rowStep();
    }
    if (lines >= 3) {
        printStringCentered(y, line2, true);
        y += rowStep();
    }
    if (!options.empty()) {
        const int w = 122 / static_cast<int>(options.size());
        const int half = w / 2;
        for (int i = 0; i < static_cast<int>(options.size()); i++) {
            bool lit = i == selected;
            if (lit) {
                fillRect(static_cast<int16_t>(w * i + 4), static_cast<int16_t>(y), static_cast<int16_t>(w), 8, true);
            }
            // Centres the option in its share of the width, at 3 pixels per half character. With
            // "Yes" and "No", w is 61 and half is 30, so they start at 25 and 89.
            printString(w * i + half + 4 - 3 * static_cast<int>(options[i].length()), y, options[i], !lit);
        }
    }
    flushDisplay();
}

bool PromptOLEDPage::doAction(const std::string& action) {
    const int count = static_cast<int>(options.size());
    // Without options there is nothing to select, and the remainder below would divide by zero.
    if (count == 0) {
        return false;
    }
    if (action == "Down" || action == "Test/Down") {
        selected = (selected + 1) % count;
        display();
    } else if (action == "Up") {
        selected = selected == 0 ? count - 1 : selected - 1;
        display();
    } else if (action == "Enter" && selected >= 0 && selected < count) {
        ItemSelected(options[selected]);
    }
    return false;
}

void PromptOLEDPage::ItemSelected(const std::string& option) {
    if (callback) {
        callback(option);
    }
}

std::vector<std::string> splitAndTrim(const std::string& s, char delimiter) {
    std::vector<std::string> pieces;
    if (s.empty()) {
        return pieces;
    }
    for (const std::string& field : split(s, delimiter)) {
        std::string piece = TrimWhiteSpace(field);
        // Empty pieces are dropped, so "a, ,b" split at commas gives "a" and "b", and an index in
        // the result need not match the field's place in the text.
        if (!piece.empty()) {
            pieces.push_back(piece);
        }
    }
    return pieces;
}
