#pragma once

// Text as JSON strings: the escapes a string needs, whether bytes are UTF-8 at all, and a
// file's name as the member that carries it.

#include <string>
#include <string_view>

// Whether `bytes` are well-formed UTF-8: no stray or missing continuation byte, no overlong
// form, no surrogate, nothing past U+10FFFF.
bool validUtf8(std::string_view bytes);

// `text` (valid UTF-8) as a quoted JSON string: the quote, the backslash and every control
// byte (0x00 to 0x1F and 0x7F) escaped, everything else as it is.
void appendJsonString(std::string& out, std::string_view text);

// The member naming a file: "file":"<name>", or for a name that is not UTF-8,
// "file_bytes":"<its bytes in base64>".
std::string jsonFileMember(std::string_view name);
