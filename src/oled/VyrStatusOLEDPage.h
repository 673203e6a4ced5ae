#pragma once

#include <memory>
#include <string>
#include <vector>

#include "oled/OLEDPages.h"

// What the home page shows, read afresh on every refresh.
class StatusSource {
public:
    virtual ~StatusSource() = default;
    virtual std::string hostName();
    // "<interface> <IPv4 address>" of every interface but loopback.
    virtual std::vector<std::string> addresses();
    virtual std::string clock();
    virtual std::string uptime();
};

// The home page: the host name as the title, the network addresses, the
// clock and the uptime, refreshed once a second. Enter opens the menu:
// Network (a list of the addresses), About (the version), Restart Display (a
// prompt that sets the display up again) and Back.
class VyrStatusOLEDPage : public TitledOLEDPage {
public:
    explicit VyrStatusOLEDPage(std::unique_ptr<StatusSource> source = std::make_unique<StatusSource>());
    ~VyrStatusOLEDPage() override;

    void displaying() override { display(); }
    void display() override;
    bool doIteration(bool& displayOn) override;
    bool doAction(const std::string& action) override;

    OLEDPage* menu() const { return menuPage.get(); }

private:
    void menuItemSelected(const std::string& item);
    std::vector<std::string> rows(const std::vector<std::string>& addresses) const;

    std::unique_ptr<StatusSource> source;
    std::unique_ptr<MenuOLEDPage> menuPage;
};
