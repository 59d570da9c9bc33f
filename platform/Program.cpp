/*
 * Launches programs directly: startProgram splits a parameter string into words for spawnProgram,
 * whose process id the caller later hands to reapProgram.
 */
#include "platform/Program.h"

#include <sstream>

#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace platform {

int spawnProgram(const std::vector<std::string>& words)
{
    if (words.empty() || words.front().empty())
        return -1;
    std::vector<std::string> copies = words; // posix_spawnp takes non-const arguments
    std::vector<char*> argv;
    for (auto& word : copies)
        argv.push_back(word.data());
    // The argument list must end in a null pointer.
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, argv.front(), nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    return int(pid);
}

int startProgram(const char* program, const char* parameters)
{
    if (program == nullptr)
        return -1;
    std::vector<std::string> words{program};
    std::istringstream split(parameters != nullptr ? parameters : "");
    // Quotes do not group words: "a b" in quotes still gives two.
    for (std::string word; split >> word;)
        words.push_back(word);
    return spawnProgram(words);
}

bool reapProgram(int pid)
{
    int status = 0;
    const pid_t done = ::waitpid(pid_t(pid), &status, WNOHANG);
    // waitpid gives 0 while the child runs; an error also counts as ended.
    return done == pid_t(pid) || done < 0;
}

} // namespace platform
