#pragma once

#include <string>

// Media names travel between systems and playlists as bare file names. These
// tell audio from video by the extension and find the files behind a name in
// the media directory's music and videos folders, preferring a variant made
// for this host (the setting HostName inserted before the extension:
// song-show1.mp3 for song.mp3 on show1).
//
// Only files whose real path lies in the music or the videos folder are ever
// found: a relative name is looked up inside the folders and a full path
// counts only when it leads there, so a name from the network or a playlist
// cannot reach other files. A name with a control character finds nothing.

// Exact, case-sensitive: callers lower-case an extension before they ask, so
// a mixed-case one such as "Mp3" is neither.
bool IsExtensionAudio(const std::string& ext);
bool IsExtensionVideo(const std::string& ext);

// True when an audio file for the name exists; `name` then becomes the file
// found (a full path given unchanged, else the music folder's file). The
// host's variant wins.
bool HasAudioForMedia(std::string& name);
// The video that belongs to the name, relative to the videos folder, or
// empty: the same name for a video name, the same stem with a video
// extension for an audio name. `videoExt` receives its lower-case extension,
// empty when nothing is found.
std::string GetVideoFilenameForMedia(const std::string& name, std::string& videoExt);
// GetVideoFilenameForMedia; when a video is found, `name` becomes it.
bool HasVideoForMedia(std::string& name);
// The full path of the file a name plays: a plain name in the music folder,
// then the videos folder; a path only when its real path lies in one of
// them. Empty, with the reason logged, when there is no such file.
std::string FindMediaFile(const std::string& name);
