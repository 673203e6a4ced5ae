#pragma once

#include <string>

// The media directory: $VYR_MEDIA_DIR, else /home/vyr/media.
std::string getVyrMediaDir();
// The install directory: the folder above the one that holds the running
// program ($VYR_DIR overrides it). The daemon itself is <dir>/src/vyrd.
std::string getVyrdDir();
// Fixed system paths (/sys, /proc, /dev, program paths) go through this so
// that tests can point them at a fixture tree ($VYR_SYSROOT).
std::string SystemPath(const std::string& absolutePath);

bool FileExists(const std::string& path);
// True when `path` names an existing file whose real path (links and ".."
// resolved) lies inside the real path of `folder`.
bool IsFileInsideFolder(const std::string& path, const std::string& folder);
bool DirectoryExists(const std::string& path);
// The whole file; empty when it cannot be read.
std::string GetFileContents(const std::string& path);
// Writes through a temporary file and a rename, so readers never see half a
// file. `mode` is applied to the new file.
bool WriteFileAtomically(const std::string& path, const std::string& contents, int mode = 0644);
// Makes a file readable and writable by the group (folders also searchable).
void SetFilePerms(const std::string& path, bool isDirectory);
// When `<stem>-<hostname><ext>` exists beside `filename`, replaces `filename`
// with it and returns true.
bool CheckForHostSpecificFile(const std::string& hostname, std::string& filename);
// A private folder for files the daemon writes and later trusts (sockets,
// crash logs): $XDG_RUNTIME_DIR/vyrd or /run/vyrd for root, else
// /tmp/vyrd-<uid>, created with mode 0700 and checked to be ours.
std::string GetRuntimeDir();
// Whether the daemon may run or trust the file at `path`: a regular file
// (not a link) owned by root or the daemon's user and writable by no one
// else. When not, `why` says what is wrong with it.
bool IsTrustedFile(const std::string& path, std::string& why);
