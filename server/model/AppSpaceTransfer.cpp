/*
 * Splits transfers into bounded requests and builds request bytes. Both loops advance device
 * offset and data pointer by one count of bytes done. Writes advance by the chunk sent, reads by
 * the bytes received, so a short answer makes the next request start where it stopped.
 */
#include "server/model/AppSpaceTransfer.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

void writeAppSpaceInChunks(uint32_t offset, const uint8_t* data, uint32_t size,
                           const std::function<void(uint32_t, const uint8_t*, uint32_t)>& writeChunk)
{
    uint32_t done = 0;
    while (done < size)
    {
        const uint32_t chunk = std::min(size - done, kAppSpaceChunkSize);
        writeChunk(offset + done, data + done, chunk);
        done += chunk;
    }
}

void readAppSpaceInChunks(uint32_t offset, uint8_t* buffer, uint32_t size,
                          const std::function<uint32_t(uint32_t, uint8_t*, uint32_t)>& readChunk)
{
    // Collects the data here so that a throw midway leaves the caller's buffer untouched.
    std::vector<uint8_t> scratch(size, 0);
    uint32_t done = 0;
    while (done < size)
    {
        const uint32_t chunk = std::min(size - done, kAppSpaceChunkSize);
        const uint32_t received = std::min(readChunk(offset + done, scratch.data() + done, chunk), chunk);
        // Without progress the loop would never end.
        if (received == 0)
            throw std::runtime_error("no data received at offset " + std::to_string(offset + done));
        done += received;
    }
    if (size != 0)
        std::memcpy(buffer, scratch.data(), size);
}

std::vector<uint8_t> appSpaceRequest(uint32_t offset, uint32_t length, const uint8_t* data)
{
    std::vector<uint8_t> request(8 + (data != nullptr ? length : 0));
    for (int i = 0; i < 4; ++i)
    {
        // Lowest byte first: offset 0x1234 becomes 34 12 00 00. Length is sent for reads too,
        // whose request is just these 8 bytes.
        request[static_cast<size_t>(i)] = static_cast<uint8_t>(offset >> (8 * i));
        request[static_cast<size_t>(4 + i)] = static_cast<uint8_t>(length >> (8 * i));
    }
    if (data != nullptr && length != 0)
        std::memcpy(request.data() + 8, data, length);
    return request;
}
