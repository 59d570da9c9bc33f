/*
 * Keeps the one instance in a file-level pointer, which the destructor clears so that exists()
 * turns false and no caller is handed a deleted manager.
 */
#include "client/ui/foundation/CommandManager.h"

namespace {

CommandManager* g_instance = nullptr;

} // namespace

juce::ApplicationCommandManager& CommandManager::getInstance()
{
    JUCE_ASSERT_MESSAGE_THREAD
    if (g_instance == nullptr)
        g_instance = new CommandManager(); // owned by JUCE's DeletedAtShutdown list
    return g_instance->m_manager;
}

bool CommandManager::exists()
{
    return g_instance != nullptr;
}

CommandManager::~CommandManager()
{
    if (g_instance == this)
        g_instance = nullptr;
}
