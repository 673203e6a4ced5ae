/*
 * Puts a whole emulated display behind the page framework for the lifetime of one object. The
 * constructor resets the global page state, points the I2C bus at its own device and initializes
 * the requested type; bus messages then go to the character display emulator for types above 10
 * and to the panel emulator otherwise. Because the bus and the page state are process-wide, only
 * one rig can be in use at a time.
 */
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "oled/FixedStatus.h"
#include "oled/I2CRoutines.h"
#include "oled/OLEDPages.h"
#include "oled/PanelEmulators.h"
#include "oled/SocketI2CDevice.h"
#include "oled/VyrStatusOLEDPage.h"

// The command set a display type's controller speaks.
inline int CommandSetOf(int displayType) {
    return displayType == 5 || displayType == 6 ? 1 : displayType == 9 || displayType == 10 ? 2 : 0;
}

// The page framework's process-wide state as a fresh program has it.
inline void ResetPageFramework() {
    OLEDPage::SetCurrentPage(nullptr);
    OLEDPage::oledForcedOff = false;
    OLEDPage::has4DirectionControls = false;
    OLEDPage::_capeImage.clear();
    OLEDPage::_capeImageWidth = OLEDPage::_capeImageHeight = 0;
}

// A display of one type on the emulated bus, set up through the framework.
class DisplayRig {
public:
    explicit DisplayRig(int displayType, int lcdColumns = 16, int lcdRows = 2)
        : panel(CommandSetOf(displayType)), lcd(lcdColumns, lcdRows),
          device([this, displayType](const std::vector<uint8_t>& message) {
              displayType > 10 ? lcd.transfer(message) : panel.transfer(message);
          }) {
        ResetPageFramework();
        // The device has to be in place before InitializeDisplay, which opens the bus.
        I2C_DEV_2.system = &device;
        initialized = OLEDPage::InitializeDisplay(displayType);
    }
    ~DisplayRig() {
        // The current page is dropped first and the real bus comes back last, after the emulated
        // one is closed.
        ResetPageFramework();
        OLEDPage::InitializeDisplay(0);
        close_i2c_dev2();
        I2C_DEV_2.system = &I2CSystem::real();
    }
    // The callback captures this and the bus holds the device's address, so a copy would leave
    // both pointing at the old object.
    DisplayRig(const DisplayRig&) = delete;
    DisplayRig& operator=(const DisplayRig&) = delete;

    GreyImage image() {
        return device.inspect([this] { return panel.image(); });
    }
    std::vector<std::string> grid() {
        return device.inspect([this] { return lcd.grid(); });
    }

    // Both emulators are declared before the device whose callback uses them, so they are
    // destroyed after it.
    OLEDControllerEmulator panel;
    HD44780Emulator lcd;
    SocketI2CDevice device;
    bool initialized = false;
};
