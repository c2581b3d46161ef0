/*
 * Arms temporary-file cleanup for signals, then runs the tool.
 */
#include "host/tool/output.h"
#include "host/tool/tool.h"

int main(int argc, char** argv) {
    tool::InstallCleanupHandlers();
    return tool::Run(argc, argv, stdout, stderr);
}
