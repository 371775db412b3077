// mimeTypes: the Content-Type of a file by its name's extension.
#pragma once

#include <string_view>

namespace chainflow {

// The type for the extension of `fileName` (".css" gives "text/css;
// charset=utf-8"), in any letter case; "" when the extension is unknown.
std::string_view typeByExtension(std::string_view fileName);

}  // namespace chainflow
