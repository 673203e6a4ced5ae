#pragma once

#include <string>
#include <vector>

// Builds a PRU program for one output configuration. The generated headers
// and the images the build script writes live in the daemon's private
// runtime folder (GetRuntimeDir()), which the script gets as its working
// directory and in $VYR_PRU_BUILD_DIR; nothing is left at fixed names in a
// folder others may write.
class PRUProgramBuild {
public:
    // The folder the build works in; empty (after a log line) when the
    // runtime folder cannot be had.
    static std::string Directory();
    // `name` within the build folder; empty when there is no folder.
    static std::string File(const std::string& name);
    // Writes a generated file (a pin header) into the build folder; false,
    // after a warning naming `owner`, when it cannot.
    static bool WriteFile(const std::string& owner, const std::string& name, const std::string& contents);

    // Removes the `images` (file names in the build folder), runs the build
    // script `script` (an absolute path below the system root, SystemPath is
    // applied) with bash and `args`, and waits for it. True when every image
    // is there afterwards as a file the daemon may trust; otherwise false,
    // after a warning that names `owner` and what went wrong, so that a
    // stale image is never run.
    static bool Run(const std::string& owner, const std::string& script, const std::vector<std::string>& args,
                    const std::vector<std::string>& images);
};
