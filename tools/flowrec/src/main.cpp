// flowrec: records export datagrams into datafiles, one per sender.
#include "flowrec/recorder.hpp"

int main(int argc, char** argv) {
    return tallyx::flowtool::toolMain(argc, argv, tallyx::flowrec::kProgram);
}
