#pragma once

// Bytes as base64 text (RFC 4648, with padding), for names that are no text.

#include <string>
#include <string_view>

void appendBase64(std::string& out, std::string_view bytes);
