// flowprint: prints received Tallyx export datagrams.
#include "flowprint/flowprint.hpp"

int main(int argc, char** argv) {
    return tallyx::flowtool::toolMain(argc, argv, tallyx::flowprint::kProgram);
}
