// Starts a UDP receiving tool (flowprint, flowrate, ...) on a free port and waits until it is
// ready.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tallyx/test/net.hpp"
#include "tallyx/test/process.hpp"

namespace tallyx::test {

// A command line as main() receives it, built from strings.
class Argv {
  public:
    explicit Argv(std::vector<std::string> args) : args_(std::move(args)) {
        for (std::string& a : args_) {
            pointers_.push_back(a.data());
        }
        pointers_.push_back(nullptr);
    }
    Argv(const Argv&) = delete;
    Argv& operator=(const Argv&) = delete;

    int argc() const { return static_cast<int>(args_.size()); }
    char** argv() { return pointers_.data(); }

  private:
    std::vector<std::string> args_;
    std::vector<char*> pointers_;
};

// Runs <bin>/program with the arguments until it ends.
inline RunResult runTool(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {binPath(program)};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
}

struct Receiver {
    std::uint16_t port = 0;
    std::unique_ptr<Child> child;
};

// Runs <bin>/program -p <free port> args... and waits for readyText on standard output. A port
// that another process took in the meantime (the tool then reports its bind failure) is replaced.
inline Receiver startReceiver(const std::string& program, const std::vector<std::string>& args,
                              const std::string& readyText, const RunOptions& opts = {}) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        Receiver r;
        r.port = freeUdpPort();
        std::vector<std::string> argv = {binPath(program), "-p", std::to_string(r.port)};
        argv.insert(argv.end(), args.begin(), args.end());
        r.child = std::make_unique<Child>(argv, opts);
        if (r.child->waitForOut(readyText)) {
            return r;
        }
        if (r.child->err().find("bind() failed") == std::string::npos) {
            throw std::runtime_error(program + " did not get ready: " + r.child->err());
        }
    }
    throw std::runtime_error(program + " found no free port");
}

}  // namespace tallyx::test
