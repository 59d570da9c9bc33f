// A test process that starts the emulator daemon in the system root given
// as its argument, prints the daemon's pid and waits to be killed: the test
// of the rig kills it with SIGKILL and expects the daemon to end as well.

#include "tests/support/EmulatorDaemon.h"

#include <unistd.h>

#include <iostream>

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::cerr << "usage: emulator_daemon_holder ROOT\n";
        return 2;
    }
    testsupport::EmulatorDaemon daemon(argv[1], {"Quindel QB"});
    std::string why;
    if (!daemon.start(why))
    {
        std::cerr << "the emulator did not start:\n" << why;
        return 1;
    }
    std::cout << "daemon " << daemon.daemon()->pid() << std::endl;
    for (;;)
        ::pause();
}
