// Snapshots of a model's pixels as image files.

#include <Magick++.h>
#include <stdio.h>

#include <cstring>
#include <filesystem>

#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "overlays/PixelOverlayModel.h"

namespace {

// The comparison is made in lower case, so "A.PNG" passes, while a bare ".png" fails because
// something must stand before the extension.
bool HasImageExtension(const std::string& filename) {
    const std::string lower = toLowerCopy(filename);
    for (const char* extension : {".png", ".jpg", ".gif", ".bmp"}) {
        if (endsWith(lower, extension) && lower.size() > strlen(extension)) {
            return true;
        }
    }
    return false;
}

} // namespace

// Uses local time. tm_year counts from 1900 and tm_mon from 0, so 124 and 0 print as 2024 and 01.
// The stamp resolves to whole seconds, so two calls within one second give the same name.
std::string PixelOverlayModel::SnapshotFileName(const std::string& modelName, std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    char stamp[32];
    snprintf(stamp, sizeof(stamp), "%4d%02d%02d_%02d%02d%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
             local.tm_hour, local.tm_min, local.tm_sec);
    return modelName + "-" + stamp + ".png";
}

std::string PixelOverlayModel::saveOverlayAsImage(std::string filename) {
    if (filename.empty()) {
        filename = SnapshotFileName(name, std::time(nullptr));
    }
    // A generated name goes through this check too, so a model name that does not make a plain
    // file name is refused here.
    if (!IsPlainFileName(filename) || !HasImageExtension(filename)) {
        LogWarn(Loggers::ChannelOut,
                "Snapshot of %s refused: '%s' must be a plain file name ending in .png, .jpg, .gif or .bmp\n",
                name.c_str(), escapeForLog(filename).c_str());
        return "";
    }
    const std::string folder = getVyrMediaDir() + "/images";
    const std::string path = folder + "/" + filename;
    // Written under a temporary name and renamed, so that nobody reads half
    // an image; the format is named because the temporary name hides it.
    const std::string format = toLowerCopy(filename.substr(filename.rfind('.') + 1));
    // Kept in the target's own folder so that the rename stays within one file system, where it
    // can replace the target in one step.
    const std::string temporary = folder + "/." + filename + ".tmp";
    LogDebug(Loggers::ChannelOut, "Saving %dx%d PixelOverlayModel image to: %s\n", width, height, path.c_str());
    try {
        std::filesystem::create_directories(folder);
        // Three bytes per pixel in row order, as the image constructor reads them: a 64x32 model
        // gives 6144.
        std::vector<uint8_t> rgb = pixelBytes();
        Magick::Image image(width, height, "RGB", Magick::CharPixel, rgb.data());
        // "Shot.PNG" is written as "png:" followed by the path of ".Shot.PNG.tmp".
        image.write(format + ":" + temporary);
    } catch (const std::exception& e) {
        LogErr(Loggers::ChannelOut, "Could not save the snapshot of %s to %s: %s\n", name.c_str(), path.c_str(),
               e.what());
        // With an error code, remove() does not throw when the failure came before the temporary
        // file was made.
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        return "";
    }
    std::error_code error;
    std::filesystem::rename(temporary, path, error);
    if (error) {
        LogErr(Loggers::ChannelOut, "Could not move the snapshot of %s into %s: %s\n", name.c_str(), path.c_str(),
               error.message().c_str());
        // The reason is already logged, so `error` can be overwritten here.
        std::filesystem::remove(temporary, error);
        return "";
    }
    SetFilePerms(path, false);
    return filename;
}
