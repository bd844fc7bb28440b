// Text for XML and the markup dialects built on it.
#pragma once

#include <string>
#include <string_view>

namespace support {

// "&", "<" and ">" as XML character references; everything else as it is (quotes too: the text is never an
// attribute value here, and not every reader of markup knows "&apos;").
std::string xml_escape(std::string_view text);

}  // namespace support
