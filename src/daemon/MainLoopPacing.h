#pragma once

// Housekeeping runs about once a second whether the main loop is idle
// (20 time-outs of 50 ms) or busy (21 passes with events in a row); a busy
// pass right after a time-out runs it at once.
class HousekeepingCounter {
public:
    // After a wait that timed out; true when housekeeping is due.
    bool afterTimeout() { return ++counter > 19 ? reset() : false; }
    // After a wait that served events; true when housekeeping is due.
    bool afterEvents() {
        if (counter > 0) {
            return reset();
        }
        return --counter <= -21 ? reset() : false;
    }
    int value() const { return counter; }

private:
    bool reset() {
        counter = 0;
        return true;
    }
    int counter = 0;
};

// The main loop's wait: 50 ms, and 10 ms from the first pass on which the
// player plays after having been idle until a playlist ends with no other
// one started.
class PlayerPacing {
public:
    static constexpr int IDLE_WAIT_MS = 50;
    static constexpr int PLAYING_WAIT_MS = 10;

    int waitMs() const { return wait; }
    // The player plays (before it does its work of this pass).
    void playing() {
        if (previousStatus == 0) {
            wait = PLAYING_WAIT_MS;
        }
    }
    // True when the status shows that a playlist just ended. Otherwise the
    // status is remembered for the next pass.
    bool playlistEnded(int status) {
        // 4 (stopping now) ends a playlist as well as the graceful stops.
        if (status == 0 && previousStatus != 0) {
            return true;
        }
        previousStatus = status;
        return false;
    }
    // After the player has been cleaned up and the schedule consulted;
    // `statusNow` tells whether another playlist started.
    void afterPlaylistEnd(int statusNow) {
        previousStatus = 0;
        if (statusNow == 0) {
            wait = IDLE_WAIT_MS;
        }
    }

private:
    int wait = IDLE_WAIT_MS;
    int previousStatus = 0;
};
