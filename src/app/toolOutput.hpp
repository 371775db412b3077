// toolOutput: what the store's command-line tools (chainflow-labels,
// chainflow-entities) write: answers on standard output, gathered into
// pieces, and problems on standard error, after what was answered so far.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

namespace chainflow {

inline void toolOut(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

inline void toolErr(std::string_view text) {
    std::fflush(stdout);
    std::fwrite(text.data(), 1, text.size(), stderr);
}

// Lines for standard output, written a piece of about 64 KiB at a time, the
// rest when it goes.
class OutputLines {
public:
    OutputLines() = default;
    OutputLines(const OutputLines&) = delete;
    OutputLines& operator=(const OutputLines&) = delete;
    ~OutputLines() { flush(); }

    void add(std::string_view line) {
        text_ += line;
        text_ += '\n';
        if (text_.size() >= kPieceBytes) flush();
    }
    void flush() {
        toolOut(text_);
        text_.clear();
    }

private:
    static constexpr std::size_t kPieceBytes = 64 * 1024;
    std::string text_;
};

}  // namespace chainflow
