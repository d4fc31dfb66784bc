#include "host/PngText.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>

namespace tarnix::host {
namespace {

constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);
// Far above any thumbnail; a length beyond it is damage, not an image.
constexpr std::uint32_t kLongestChunk = 1u << 30;

struct Chunk {
  std::string_view type;
  std::string_view data;
  // The whole chunk as stored: length, type, data, CRC.
  std::string_view stored;
};

std::uint32_t readBigEndian(std::string_view bytes) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  return value;
}

void appendBigEndian(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(value >> shift));
}

std::uint32_t crcOf(std::string_view typeAndData) {
  return static_cast<std::uint32_t>(::crc32(0L, reinterpret_cast<const Bytef*>(typeAndData.data()),
                                            static_cast<uInt>(typeAndData.size())));
}

// The chunks of a whole PNG stream, in order.
std::expected<std::vector<Chunk>, std::string> chunksOf(std::string_view png) {
  if (!isPng(png)) return std::unexpected("not a PNG image");
  std::vector<Chunk> chunks;
  std::size_t at = kSignature.size();
  while (true) {
    if (png.size() - at < 12) return std::unexpected("the PNG image is cut short");
    const std::uint32_t length = readBigEndian(png.substr(at, 4));
    if (length > kLongestChunk || png.size() - at - 12 < length)
      return std::unexpected("a PNG chunk runs past the end of the image");
    const auto typeAndData = png.substr(at + 4, 4 + length);
    if (crcOf(typeAndData) != readBigEndian(png.substr(at + 8 + length, 4)))
      return std::unexpected("a PNG chunk has a wrong CRC");
    const auto type = typeAndData.substr(0, 4);
    if (!std::all_of(type.begin(), type.end(),
                     [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }))
      return std::unexpected("a PNG chunk has an invalid type");
    chunks.push_back({type, typeAndData.substr(4), png.substr(at, 12 + length)});
    at += 12 + length;
    if (chunks.size() == 1 && type != "IHDR")
      return std::unexpected("the PNG image does not start with IHDR");
    if (type == "IEND") break;
  }
  if (at != png.size()) return std::unexpected("the PNG image has bytes after IEND");
  return chunks;
}

// A tEXt chunk's keyword and text; none when it has no separator.
std::optional<std::pair<std::string_view, std::string_view>> splitText(std::string_view data) {
  const auto zero = data.find('\0');
  if (zero == std::string_view::npos || zero == 0) return std::nullopt;
  return std::pair{data.substr(0, zero), data.substr(zero + 1)};
}

}  // namespace

bool isPng(std::string_view data) {
  return data.starts_with(kSignature);
}

std::expected<std::map<std::string, std::string>, std::string> readPngText(std::string_view png) {
  auto chunks = chunksOf(png);
  if (!chunks) return std::unexpected(chunks.error());
  std::map<std::string, std::string> texts;
  for (const auto& chunk : *chunks) {
    if (chunk.type != "tEXt") continue;
    if (auto pair = splitText(chunk.data))
      texts.emplace(std::string(pair->first), std::string(pair->second));
  }
  return texts;
}

std::expected<std::string, std::string> withPngText(
    std::string_view png, const std::vector<std::pair<std::string, std::string>>& texts) {
  std::set<std::string_view> keywords;
  for (const auto& [keyword, text] : texts) {
    if (keyword.empty() || keyword.size() > 79 || keyword.find('\0') != std::string::npos)
      return std::unexpected("invalid PNG text keyword");
    if (text.find('\0') != std::string::npos) return std::unexpected("invalid PNG text");
    keywords.insert(keyword);
  }
  auto chunks = chunksOf(png);
  if (!chunks) return std::unexpected(chunks.error());
  std::string out(kSignature);
  out.reserve(png.size() + 64 * texts.size());
  for (const auto& chunk : *chunks) {
    if (chunk.type == "tEXt") {
      if (auto pair = splitText(chunk.data); pair && keywords.contains(pair->first)) continue;
    }
    out += chunk.stored;
    if (chunk.type != "IHDR") continue;
    for (const auto& [keyword, text] : texts) {
      std::string typeAndData = "tEXt" + keyword;
      typeAndData.push_back('\0');
      typeAndData += text;
      appendBigEndian(out, static_cast<std::uint32_t>(typeAndData.size() - 4));
      out += typeAndData;
      appendBigEndian(out, crcOf(typeAndData));
    }
  }
  return out;
}

}  // namespace tarnix::host
