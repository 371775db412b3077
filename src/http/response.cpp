/*
 * Builds a body as an ordered list of text pieces and file spans, merging adjacent writes into one
 * string.
 */
#include "http/response.hpp"

namespace chainflow {

void Response::write(std::string_view text) {
    if (text.empty()) return;
    if (body_.empty() || !std::holds_alternative<std::string>(body_.back())) body_.emplace_back(std::string());
    std::get<std::string>(body_.back()) += text;
}

// Only an empty body can adopt the buffer; otherwise the text is copied onto the end.
void Response::write(std::string&& text) {
    if (text.empty()) return;
    if (body_.empty()) {
        body_.emplace_back(std::move(text));
        return;
    }
    write(std::string_view(text));
}

// Spans carry no file of their own, so earlier ones also refer to the file set last.
void Response::sendFile(FileHandle file, FileSpan span) {
    file_ = std::move(file);
    body_.emplace_back(span);
}

std::uint64_t Response::bodySize() const {
    std::uint64_t size = 0;
    for (const BodyPiece& piece : body_) {
        if (const auto* text = std::get_if<std::string>(&piece)) size += text->size();
        else size += std::get<FileSpan>(piece).length;
    }
    return size;
}

// Looks at the first piece only; the view lasts until the body changes.
std::string_view Response::leadingText(std::size_t limit) const {
    if (body_.empty()) return {};
    const auto* text = std::get_if<std::string>(&body_.front());
    if (!text) return {};
    return std::string_view(*text).substr(0, limit);
}

}  // namespace chainflow
