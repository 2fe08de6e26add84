#pragma once
// Every picture that leaves the device (chat images, avatars, photo stories) is first
// turned into a bounded JPEG without metadata. The input is outside data: any failure,
// however hostile the bytes, comes back as an error text.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "mavo/wire/asio.h"

namespace mavo::core::media {

struct EncodedImage {
  std::vector<uint8_t> jpeg;  // a complete baseline JFIF file
  uint32_t width = 0;
  uint32_t height = 0;
};

// Longest side of an outgoing picture.
inline constexpr uint32_t kMaxSide = 1280;
// Memory allowed for the decoded pixels (8-bit RGBA) of one picture.
inline constexpr uint64_t kDecodeBudget = 512ull * 1024 * 1024;

// The two error texts start with these.
inline constexpr std::string_view kOpenFailed = "не удалось открыть изображение: ";
inline constexpr std::string_view kEncodeFailed = "не удалось сжать: ";

// Synchronous and CPU-bound: call it through reencode_image_async from a coroutine.
std::expected<EncodedImage, std::string> reencode_image(std::span<const uint8_t> bytes);

// Runs reencode_image as one task on the blocking pool. A task that ends abnormally
// answers the description of that failure.
boost::asio::awaitable<std::expected<EncodedImage, std::string>> reencode_image_async(
    std::vector<uint8_t> bytes);

// The size a w x h picture is bounded to (unchanged when both sides fit).
std::pair<uint32_t, uint32_t> bounded_size(uint32_t w, uint32_t h);

}  // namespace mavo::core::media
