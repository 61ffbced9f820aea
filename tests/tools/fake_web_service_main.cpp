// The fake web service as a program, for the end-to-end tests:
//   fake_web_service [--port N] [--scenario FILE]
// Prints "Fake web service: http://127.0.0.1:<port>" once it listens, and runs
// until it is terminated.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "app/fs.h"
#include "support/fake_web_service.h"

// Exits with 2 for bad arguments or a scenario that fails to load, 1 when the service cannot
// start, and 0 after SIGINT or SIGTERM.
int main(int argc, char** argv) {
    std::uint16_t port = 0;
    std::string scenario_path;
    for (int i = 1; i < argc; ++i) {
        // An option given last, without its value, fails the bound check and ends in the usage
        // message.
        if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
            port = static_cast<std::uint16_t>(std::stoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--scenario") == 0 && i + 1 < argc) {
            scenario_path = argv[++i];
        } else {
            std::cerr << "usage: fake_web_service [--port N] [--scenario FILE]\n";
            return 2;
        }
    }
    // Blocked before the service exists, because new threads inherit the mask; an unblocked thread
    // would take the signal's default action and end the process before stop() runs.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    tarvo::testing::FakeWebService service;
    if (!scenario_path.empty()) {
        auto scenario = tarvo::read_json_file(scenario_path);
        if (!scenario) {
            std::cerr << "cannot read scenario " << scenario_path << "\n";
            return 2;
        }
        if (auto r = service.load_scenario(*scenario); !r) {
            std::cerr << r.error() << "\n";
            return 2;
        }
    }
    auto bound = service.start(port);
    if (!bound) {
        std::cerr << bound.error() << "\n";
        return 1;
    }
    // The flush matters: piped output is buffered, and the process now sleeps in sigwait, so a
    // waiting parent would not see the line.
    std::cout << "Fake web service: " << service.origin() << std::endl;
    int signal_number = 0;
    sigwait(&set, &signal_number);
    service.stop();
    return 0;
}
