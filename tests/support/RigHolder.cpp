// A test process that starts one of the rig's programs and waits to be
// killed: the test of the rig kills it with SIGKILL and expects the program
// to end as well. "daemon ROOT" starts the emulator daemon in ROOT and prints
// "daemon PID"; "server PREFIX" starts the server in a system root of its own
// and prints "server PID ROOT" (the killed holder cannot remove that root).

#include "tests/support/EmulatorDaemon.h"
#include "tests/support/ServerRig.h"

#include <unistd.h>

#include <cstring>
#include <iostream>

int main(int argc, char** argv)
{
    if (argc != 3 || (std::strcmp(argv[1], "daemon") != 0 && std::strcmp(argv[1], "server") != 0))
    {
        std::cerr << "usage: rig_holder daemon ROOT | server PREFIX\n";
        return 2;
    }
    if (std::strcmp(argv[1], "daemon") == 0)
    {
        testsupport::EmulatorDaemon daemon(argv[2], {"Quindel QB"});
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
    testsupport::ServerRig rig(testsupport::ServerRig::Setup{.prefix = argv[2]});
    try
    {
        rig.startServer({});
    }
    catch (const std::exception& e)
    {
        std::cerr << e.what();
        return 1;
    }
    std::cout << "server " << rig.serverPid() << " " << rig.root().string() << std::endl;
    for (;;)
        ::pause();
}
