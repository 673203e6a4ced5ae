#pragma once

#include <poll.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/UniqueFd.h"
#include "util/GPIOBackend.h"
#include "util/OLEDSharedStatus.h"

class OLEDPage;

// Time and waiting for the display loop; tests give it virtual time.
class LoopClock {
public:
    virtual ~LoopClock() = default;
    // Microseconds on a monotonic clock.
    virtual uint64_t now() = 0;
    // Waits up to `timeoutMs` for events on `fds` (only sleeps when empty);
    // poll's result.
    virtual int wait(std::vector<pollfd>& fds, int timeoutMs) = 0;

    static LoopClock& system();
};

// The display program: its inputs (buttons on GPIO lines, buttons behind a
// GPIO expander, analog inputs), the shared block through which vyrd borrows
// the display's I2C bus, the home page, and the loop that refreshes the
// current page once a second and hands it the inputs' navigation actions.
class VyrOLEDUtils {
public:
    // One named action of an input: it fires for a value inside its window,
    // at most once per `minInterval`.
    class Action {
    public:
        Action(std::string name, int minValue, int maxValue, int64_t minInterval);
        virtual ~Action() = default;
        virtual bool checkAction(int value, int64_t nowUs);

        const std::string name;

    private:
        const int minValue;
        const int maxValue;
        const int64_t minInterval;
        int64_t nextAllowed = 0;
    };

    // An action that reads its own line's level instead of the value it is
    // given: an expander button, or a button whose edges cannot be had.
    class LineAction : public Action {
    public:
        // Borrows `line`, which the input owns.
        LineAction(std::string name, int level, GPIOLine& line);
        // Owns `line`, released with the action.
        LineAction(std::string name, int level, std::unique_ptr<GPIOLine> line);
        ~LineAction() override;
        bool checkAction(int value, int64_t nowUs) override;

    private:
        std::unique_ptr<GPIOLine> ownLine;
        GPIOLine& line;
    };

    // One configured input and what it waits on.
    struct InputAction {
        InputAction(std::string pin, std::string mode) : pin(std::move(pin)), mode(std::move(mode)) {}
        ~InputAction();
        InputAction(const InputAction&) = delete;
        InputAction& operator=(const InputAction&) = delete;

        // The first action that fires, or an empty name.
        const std::string& checkAction(int value, int64_t nowUs);
        bool isAnalog() const { return mode == "ain"; }

        const std::string pin;
        const std::string mode;
        int fd = -1;  // edge events or the analog value file; -1 for none
        int pollIndex = -1;
        std::vector<std::unique_ptr<Action>> actions;
        std::unique_ptr<GPIOLine> line;
        UniqueFd analogFile;
    };

    VyrOLEDUtils(int displayType, GPIOBackend& backend = GPIOBackend::current(),
                 const std::string& sharedBlockName = OLEDSharedStatus::defaultName());
    ~VyrOLEDUtils();
    VyrOLEDUtils(const VyrOLEDUtils&) = delete;
    VyrOLEDUtils& operator=(const VyrOLEDUtils&) = delete;

    // Configures the control pin and the inputs, shows the home page and
    // runs the loop while keepRunning says so. Returns 0 at once when there
    // is neither an input nor a display.
    int run(LoopClock& clock = LoopClock::system(), const std::function<bool()>& keepRunning = [] { return true; });
    // Releases every input and its lines.
    void cleanup();
    // The home page run() shows: a VyrStatusOLEDPage unless one is given
    // before.
    void useHomePage(std::unique_ptr<OLEDPage> page) { homePage = std::move(page); }

    const std::vector<std::unique_ptr<InputAction>>& inputs() const { return inputActions; }
    OLEDPage* home() const { return homePage.get(); }

    // Which of Up, Down, Back, Enter and Test the configuration uses.
    static int InputFlag(const std::string& action);

private:
    class Loop;

    bool setupControlPin(const std::string& path);
    bool parseInputActionFromGPIO(const std::string& path);
    bool parseInputActions(const std::string& path);
    std::unique_ptr<InputAction> configureGPIOPin(const std::string& pin, const std::string& mode,
                                                  GPIORequestType edges);
    // Null, after a message, when the chip cannot be opened.
    std::unique_ptr<GPIOLine> openLine(int chip, const std::string& chipName, unsigned offset);
    // Position of the chip named by label, name, path or number; -1 when none.
    int getChip(const std::string& name);
    void setInputFlag(const std::string& action) { actionFlags |= InputFlag(action); }
    bool alreadyConfigured(const std::string& pin) const;

    const int displayType;
    GPIOBackend& backend;
    std::unique_ptr<OLEDSharedStatus> status;
    std::unique_ptr<OLEDPage> homePage;
    std::vector<std::unique_ptr<InputAction>> inputActions;
    int actionFlags = 0;
    std::string controlPin;
};
