#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// A screen of the status display, and the program-wide display state the
// pages share: the display type, the one display driver, the page shown now,
// whether the display is lent to the daemon, and the cape image. The pages
// draw only through the static operations here, never on the driver.
//
// The main loop calls the current page's doIteration once a second and
// doAction for each navigation action ("Up", "Down", "Back", "Enter",
// "Test", "Test/Down", or a configured name).
class OLEDPage {
public:
    enum OLEDType {
        NO_DISPLAY = 0,
        SMALL_128x32 = 1,
        GRAPHIC = 2,
        LARGE_TITLE_128x64 = 3,
        CHARACTER_LCD = 4,
    };

    OLEDPage() = default;
    virtual ~OLEDPage() = default;
    OLEDPage(const OLEDPage&) = delete;
    OLEDPage& operator=(const OLEDPage&) = delete;

    // Called when the page becomes current, and when it stops being current.
    virtual void displaying() {}
    virtual void hiding() {}
    virtual void display() {}
    // Once a second; may switch the display on or off through displayOn. True
    // reports activity.
    virtual bool doIteration(bool& displayOn) { return false; }
    virtual bool doAction(const std::string& action) = 0;

    // Set by the page's creator for a page that the framework deletes once
    // another page replaces it.
    bool autoDelete = false;

    // Selects and sets up the display (the types are listed in OLEDPages.cpp);
    // false when there is none or it cannot be used.
    static bool InitializeDisplay(int displayType);
    // Sets the display of the last InitializeDisplay up again.
    static bool ReinitializeDisplay();
    static void SetOLEDType(int type) { oledType = type; }
    static int GetI2CBus();

    // Makes `page` (or no page) current. A replaced page with autoDelete set
    // is deleted; when the switch happens inside that page's own doAction or
    // doIteration, only after that call returns.
    static void SetCurrentPage(OLEDPage* page);
    static OLEDPage* GetCurrentPage() { return currentPage; }
    // The current page's doAction and doIteration; false without a page.
    static bool ActOnCurrentPage(const std::string& action);
    static bool IterateCurrentPage(bool& displayOn);

    static void readCapeImage();
    // `text` (or "VYR Booting...") and the cape image, whatever oledForcedOff
    // says.
    static void displayBootingNotice(const std::string& text = "");

    static int GetLEDDisplayWidth();
    static int GetLEDDisplayHeight();
    static int getMinimumRefresh();

    static void clearDisplay();
    static void flushDisplay();
    static void displayOff();
    // Nothing while oledForcedOff is set.
    static void printString(int x, int y, const std::string& text, bool white = true);
    static void printStringCentered(int y, const std::string& text, bool white = true);
    static void fillTriangle(int16_t x0, int16_t y0, int16_t x1, int16_t y1, int16_t x2, int16_t y2, bool white = true);
    static void drawLine(int16_t x0, int16_t y0, int16_t x1, int16_t y1, bool white = true);
    static void drawBitmap(int16_t x, int16_t y, const uint8_t* bitmap, int16_t w, int16_t h, bool white = true);
    static void drawRect(int16_t x, int16_t y, int16_t w, int16_t h, bool white = true);
    static void fillRect(int16_t x, int16_t y, int16_t w, int16_t h, bool white = true);

    static int oledType;
    static bool oledFlipped;
    // The display is lent to the daemon: text and pages draw nothing.
    static bool oledForcedOff;
    // Up, Down, Back and Enter are all configured.
    static bool has4DirectionControls;

    // Rows of MSB-first bytes, 1 = lit.
    static std::vector<uint8_t> _capeImage;
    static int _capeImageWidth;
    static int _capeImageHeight;

private:
    static void deleteRetiredPages();

    static OLEDPage* currentPage;
};

class TitledOLEDPage : public OLEDPage {
public:
    explicit TitledOLEDPage(const std::string& title);

    // Draws the title in the display's style; returns the y where content
    // starts (0, drawing nothing, while the display is lent).
    int displayTitle();

protected:
    // Vertical distance between content rows.
    int rowStep() const;

    std::string title;
    int lines;  // content lines that fit under the title
};

class ListOLEDPage : public TitledOLEDPage {
public:
    // `parent` (not owned, may be null) is where Enter and Back go.
    ListOLEDPage(const std::string& title, const std::vector<std::string>& items, OLEDPage* parent);

    void displaying() override;
    void display() override;
    bool doAction(const std::string& action) override;
    void displayScrollArrows(int y);

protected:
    // The visible items, the one at `highlighted` on a lit bar.
    void displayList(int highlighted);

    std::vector<std::string> items;
    int top = 0;
    OLEDPage* parent;
};

class MenuOLEDPage : public ListOLEDPage {
public:
    using Callback = std::function<void(const std::string&)>;

    MenuOLEDPage(const std::string& title, const std::vector<std::string>& items, OLEDPage* parent);
    MenuOLEDPage(const std::string& title, const std::vector<std::string>& items, Callback callback,
                 OLEDPage* parent);

    void displaying() override;
    void display() override;
    bool doAction(const std::string& action) override;
    virtual void itemSelected(const std::string& item);

protected:
    int selected = 0;
    Callback callback;
};

class PromptOLEDPage : public TitledOLEDPage {
public:
    using Callback = std::function<void(const std::string&)>;

    PromptOLEDPage(const std::string& title, const std::string& line1, const std::string& line2,
                   const std::vector<std::string>& options, Callback callback = {});

    void displaying() override;
    void display() override;
    bool doAction(const std::string& action) override;
    virtual void ItemSelected(const std::string& option);

protected:
    std::string line1;
    std::string line2;
    std::vector<std::string> options;
    int selected = 0;
    Callback callback;
};

// `s` cut at every `delimiter`, each piece trimmed of white space, empty
// pieces dropped.
std::vector<std::string> splitAndTrim(const std::string& s, char delimiter);
