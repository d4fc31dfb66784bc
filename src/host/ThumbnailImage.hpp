#pragma once
// Thumbnail images as the cloud answers them, made into what the thumbnail cache holds: PNG.
// A PNG answer is kept as it is; a JPEG answer is decoded (libjpeg), fitted into the size's
// box and written as PNG (libpng). Anything else, and damaged images, fail with a sentence.

#include <expected>
#include <string>
#include <string_view>

namespace tarnix::host {

/// Whether `data` starts as a JPEG stream does.
bool isJpeg(std::string_view data);

/// `image` as PNG, at most `maxSide` pixels wide and high when it had to be converted.
std::expected<std::string, std::string> thumbnailPng(std::string_view image, int maxSide);

}  // namespace tarnix::host
