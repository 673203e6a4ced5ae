#pragma once

#include <sched.h>

#include <atomic>

class MediaDecoder;

// The media the audio device plays, shared by the main thread (which sets
// and clears it), the decode thread and the channel output thread. A reader
// holds a Use for as long as it touches the media; clear() returns only when
// no reader holds the media it cleared, so the caller may then free it.
// Sequentially consistent throughout: a reader announces itself before it
// loads the pointer, the clearing side clears it before it counts readers.
class CurrentMedia {
public:
    class Use {
    public:
        explicit Use(CurrentMedia& slot) : slot(slot) {
            slot.readers.fetch_add(1);
            media = slot.media.load();
        }
        ~Use() { slot.readers.fetch_sub(1); }
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;

        MediaDecoder* get() const { return media; }
        MediaDecoder* operator->() const { return media; }
        explicit operator bool() const { return media != nullptr; }

    private:
        CurrentMedia& slot;
        MediaDecoder* media;
    };

    void set(MediaDecoder* next) { media.store(next); }
    void clear() {
        media.store(nullptr);
        while (readers.load() != 0) {
            sched_yield();
        }
    }
    bool is(const MediaDecoder* candidate) const { return media.load() == candidate; }

private:
    std::atomic<MediaDecoder*> media{nullptr};
    std::atomic<int> readers{0};
};
