/*
 * Passes the process arguments to VyrdMain and returns its exit code.
 */
#include "vyrd.h"

int main(int argc, char** argv) {
    return VyrdMain(argc, argv);
}
