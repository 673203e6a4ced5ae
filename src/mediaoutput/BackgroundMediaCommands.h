#pragma once

// "Play Media" plays a media file (or an http/https URL) through libvlc in a
// player of its own, beside whatever the playlist plays; "Stop Media" stops
// the one last started for a name, "Stop All Media" every one. A player
// deletes itself on the main thread soon after libvlc reports its stop,
// whether it was stopped or reached its end.
void RegisterBackgroundMediaCommands();
