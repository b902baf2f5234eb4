// flowplay: replays a recorded datafile to a receiver in paced bursts.
#include "flowplay/player.hpp"

int main(int argc, char** argv) {
    return tallyx::flowtool::toolMain(argc, argv, tallyx::flowplay::kProgram);
}
