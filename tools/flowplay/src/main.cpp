// flowplay: replays a recorded datafile or a capture to a receiver.
#include "flowplay/player.hpp"

int main(int argc, char** argv) {
    return tallyx::flowtool::toolMain(argc, argv, tallyx::flowplay::kProgram);
}
