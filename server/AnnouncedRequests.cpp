#include "server/AnnouncedRequests.h"

#include <algorithm>

bool AnnouncedRequests::TakeFirst(const std::string& hostname, PairId id)
{
    std::lock_guard lock(m_mutex);
    const auto found = std::find_if(m_announced.begin(), m_announced.end(),
                                    [&](const auto& entry) { return entry.second == id && entry.first == hostname; });
    if (found != m_announced.end())
        return false;
    if (m_announced.size() >= kCapacity)
        m_announced.pop_front();
    m_announced.emplace_back(hostname, id);
    return true;
}

void AnnouncedRequests::Forget(const std::string& hostname, PairId id)
{
    std::lock_guard lock(m_mutex);
    std::erase_if(m_announced, [&](const auto& entry) { return entry.second == id && entry.first == hostname; });
}
