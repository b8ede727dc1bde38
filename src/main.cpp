// The server's entry point.

#include "ServerProcess.h"
#include "logger.h"

int main(int argc, char** argv) {
    const int status = runServerProcess(argc, argv);
    shutdownLogging();
    return status;
}
