/*
 * Runs a script that builds PRU images in the runtime folder and decides success by the images it
 * leaves. Callers write generated inputs with WriteFile, then call Run. Run deletes the old images
 * first, so that whatever is found afterwards came from this build.
 */
#include "channeloutput/PRUProgramBuild.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/files.h"
#include "base/log.h"
#include "base/process.h"
#include "base/warnings.h"

std::string PRUProgramBuild::Directory() { return GetRuntimeDir(); }

// Passes on an empty folder as an empty path; joining it anyway would give "/name", a file in the
// root folder.
std::string PRUProgramBuild::File(const std::string& name) {
    const std::string dir = Directory();
    return dir.empty() ? "" : dir + "/" + name;
}

bool PRUProgramBuild::WriteFile(const std::string& owner, const std::string& name, const std::string& contents) {
    const std::string path = File(name);
    if (path.empty() || !WriteFileAtomically(path, contents, 0644)) {
        WarningHolder::AddWarning(owner + ": the PRU program's " + name +
                                  " cannot be written to the private runtime folder. Check logs for details.");
        return false;
    }
    return true;
}

bool PRUProgramBuild::Run(const std::string& owner, const std::string& script, const std::vector<std::string>& args,
                          const std::vector<std::string>& images) {
    const std::string dir = Directory();
    if (dir.empty()) {
        WarningHolder::AddWarning(owner + ": the PRU program cannot be built without a private runtime folder.");
        return false;
    }
    for (const std::string& image : images) {
        const std::string path = dir + "/" + image;
        // An image that does not exist yet is fine, as on a first build. Any other failure stops
        // here, since the check after the script could mistake the old image for a new one.
        if (unlink(path.c_str()) != 0 && errno != ENOENT) {
            WarningHolder::AddWarning(owner + ": the old PRU program " + path + " cannot be removed (" +
                                      strerror(errno) + ").");
            return false;
        }
    }
    const std::string scriptPath = SystemPath(script);
    std::vector<std::string> argv = {"/bin/bash", scriptPath};
    argv.insert(argv.end(), args.begin(), args.end());
    const int status = RunProgramAndWait("/bin/bash", argv, {dir, {"VYR_PRU_BUILD_DIR=" + dir}});
    // A failing status is only logged; the check of the images below decides the result.
    if (status != 0) {
        LogErr(Loggers::ChannelOut, "%s: PRU build script %s ended with status %d\n", owner.c_str(),
               scriptPath.c_str(), status);
    }
    // The first unusable image ends the check, so at most one warning is raised for a build.
    for (const std::string& image : images) {
        const std::string path = dir + "/" + image;
        std::string why;
        if (!IsTrustedFile(path, why)) {
            LogErr(Loggers::ChannelOut, "%s: PRU build script %s left no usable %s: %s\n", owner.c_str(),
                   scriptPath.c_str(), path.c_str(), why.c_str());
            WarningHolder::AddWarning(owner + ": the PRU program " + image + " could not be built (" + why +
                                      "). Check logs for details.");
            return false;
        }
    }
    return true;
}
