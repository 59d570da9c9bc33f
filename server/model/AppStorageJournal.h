#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

// A copy on disk of the App Storage block while it goes to a device. The
// block travels in several requests, and a server that ends between two of
// them (killed, or the machine going down) leaves the device a block cut
// short, which the next server cannot take for the device's settings. The
// copy is written before the first request and removed once the last one
// went through; a block found cut short at the next mount is completed from
// it, so the device holds the block it held before or the one being written,
// never a mix of the two.
class AppStorageJournal
{
public:
    // The folder of the copies, set once by the server before any device is
    // mounted; while it is empty (the default, as in unit tests) no copy is
    // kept.
    static void SetFolder(std::filesystem::path folder);

    AppStorageJournal() = default;
    // The copy of one device, named by its model and serial number.
    AppStorageJournal(const std::string& model, const std::string& serial);

    bool Enabled() const { return !m_path.empty(); }
    const std::filesystem::path& Path() const { return m_path; }
    // Writes the block whole before its requests go out, as a new file
    // renamed over the copy (never through a link standing at either path);
    // false (with an error line) when it could not be written.
    bool Write(std::span<const uint8_t> block);
    // The block reached the device whole.
    void Remove();
    // The copy when one of `size` bytes is there, a file of its own (a link
    // or anything but a file at the path is not read, with an error line).
    std::optional<std::vector<uint8_t>> Read(size_t size) const;

private:
    std::filesystem::path m_path;
};
