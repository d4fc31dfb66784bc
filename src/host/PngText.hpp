#pragma once
// The text chunks ("tEXt": a Latin-1 keyword, a zero byte, the text) of PNG images, read and
// written without decoding the pixels. Images come from the cloud and from files on disk: every
// length is checked against what is there, and every chunk's CRC, so that bad input is an
// error, never a crash.

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnix::host {

/// Whether `data` starts with the PNG signature.
bool isPng(std::string_view data);

/// The tEXt chunks of `png` by keyword (the first of two with one keyword). Fails with a
/// sentence when `png` is not a whole, well-formed PNG stream (signature, IHDR first, CRCs,
/// IEND last).
std::expected<std::map<std::string, std::string>, std::string> readPngText(std::string_view png);

/// `png` with `texts` as tEXt chunks right after its IHDR chunk; chunks of the same keywords
/// that `png` held are dropped. A keyword must be 1 to 79 bytes without a zero byte, a text
/// without a zero byte.
std::expected<std::string, std::string> withPngText(
    std::string_view png, const std::vector<std::pair<std::string, std::string>>& texts);

}  // namespace tarnix::host
