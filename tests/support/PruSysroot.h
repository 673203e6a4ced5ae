// A system root ($VYR_SYSROOT, set while it lives) for a PocketBeagle with
// its PRUs: the device-tree model, the uio maps that place the PRU
// subsystem and the DDR carve-out, the PRUs' remoteproc folders, a firmware
// folder, and a sparse dev/mem that spans both windows. Fake build scripts in
// opt/vyr/src/pru, compileMatrix.sh and compileSerial.sh, record their
// arguments, working folder and $VYR_PRU_BUILD_DIR in compileMatrix.log and
// compileSerial.log and write their program images: "matrix" and "copy" in
// TavrinMatrix.out and TavrinMatrixPRUCpy.out, "serial" in TavrinSerial.out.

#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "ScopedSysroot.h"

class PruSysroot : public ScopedSysroot {
public:
    static constexpr uint64_t PRUSS_ADDRESS = 0x4a300000;
    static constexpr uint64_t PRUSS_SIZE = 0x80000;
    static constexpr uint64_t DDR_ADDRESS = 0x50000000;

    explicit PruSysroot(uint64_t ddrSize = 0x50000) : ddrSize(ddrSize) {
        write("proc/device-tree/model", std::string("TI AM335x PocketBeagle") + '\0');
        writeMap(0, PRUSS_ADDRESS, PRUSS_SIZE);
        writeMap(1, DDR_ADDRESS, ddrSize);
        const char* names[2] = {"4a334000.pru", "4a338000.pru"};
        write("sys/class/remoteproc/remoteproc0/name", "wkup_m3\n");
        for (int pru = 0; pru < 2; pru++) {
            write(remoteproc(pru) + "/name", std::string(names[pru]) + "\n");
            write(remoteproc(pru) + "/state", "offline\n");
            write(remoteproc(pru) + "/firmware", "\n");
        }
        std::filesystem::create_directories(file("lib/firmware"));
        std::filesystem::create_directories(file("dev"));
        { std::ofstream(file("dev/mem")); }
        truncate(file("dev/mem").c_str(), static_cast<off_t>(DDR_ADDRESS + ddrSize));
        writeBuildScript(SCRIPTS, "compileMatrix", "echo matrix > TavrinMatrix.out\n"
                                                   "echo copy > TavrinMatrixPRUCpy.out\n");
        writeBuildScript(SCRIPTS, "compileSerial", "echo serial > TavrinSerial.out\n");
    }

    // The remoteproc folder of PRU `pru`, relative to the root.
    static std::string remoteproc(int pru) { return "sys/class/remoteproc/remoteproc" + std::to_string(pru + 1); }

    const uint64_t ddrSize;

    // <folder><name>.sh: logs its working folder, $VYR_PRU_BUILD_DIR and
    // arguments in <name>.log at the root, then runs `images`.
    void writeBuildScript(const std::string& folder, const std::string& name, const std::string& images) const {
        write(folder + name + ".sh",
              "log=\"" + file(name + ".log") + "\"\n"
              "echo \"pwd=$(pwd)\" > \"$log\"\n"
              "echo \"dir=$VYR_PRU_BUILD_DIR\" >> \"$log\"\n"
              "for a in \"$@\"; do echo \"$a\" >> \"$log\"; done\n" +
                  images);
    }

private:
    static constexpr const char* SCRIPTS = "opt/vyr/src/pru/";

    void writeMap(int map, uint64_t address, uint64_t size) const {
        char text[32];
        snprintf(text, sizeof(text), "0x%08llx\n", static_cast<unsigned long long>(address));
        write("sys/class/uio/uio0/maps/map" + std::to_string(map) + "/addr", text);
        snprintf(text, sizeof(text), "0x%08llx\n", static_cast<unsigned long long>(size));
        write("sys/class/uio/uio0/maps/map" + std::to_string(map) + "/size", text);
    }
};
