#pragma once

#include <ostream>
#include <streambuf>
#include <string>

namespace detail {

// The buffer of ReusableTextStream: appends to a string that keeps its
// capacity when it is cleared.
class ReusableTextBuffer : public std::streambuf
{
protected:
    int_type overflow(int_type c) override
    {
        if (!traits_type::eq_int_type(c, traits_type::eof()))
            m_text.push_back(traits_type::to_char_type(c));
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* data, std::streamsize count) override
    {
        m_text.append(data, static_cast<std::size_t>(count));
        return count;
    }

    std::string m_text;
};

} // namespace detail

// An output stream for text that is formatted again and again (the device
// thread's value lines, pass after pass): Clear keeps the memory and the
// stream object, so a pass that formats into it builds no stream and, once
// the text has grown to its usual size, allocates nothing.
class ReusableTextStream : private detail::ReusableTextBuffer, public std::ostream
{
public:
    ReusableTextStream() : std::ostream(static_cast<std::streambuf*>(this)) {}
    ReusableTextStream(const ReusableTextStream&) = delete;
    ReusableTextStream& operator=(const ReusableTextStream&) = delete;

    // Empties the text and puts the stream back to a fresh stream's state
    // (error bits and formatting), keeping the text's capacity.
    void Clear()
    {
        m_text.clear();
        std::ostream::clear();
        flags(std::ios_base::skipws | std::ios_base::dec);
        precision(6);
        width(0);
        fill(' ');
    }
    const std::string& Text() const { return m_text; }
    bool Empty() const { return m_text.empty(); }
};
