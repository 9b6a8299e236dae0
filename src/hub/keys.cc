/*
 * Makes API keys and the digests they are looked up by: random bytes from getrandom are written as
 * hex to form the key, and the finished key text is hashed with nettle's SHA-256.
 */
#include "hub/keys.h"

#include <nettle/sha2.h>
#include <sys/random.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

namespace orvex::hub {
namespace {

std::string hex(const unsigned char* bytes, std::size_t count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(count * 2);
  for (std::size_t i = 0; i < count; ++i) {
    // High half first: the byte 0xaf gives "af".
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

void fill_random(unsigned char* bytes, std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    // getrandom may return fewer bytes than asked, so the loop goes on from done until the buffer
    // is full.
    const ssize_t n = ::getrandom(bytes + done, count - done, 0);
    if (n < 0 && errno == EINTR) continue;
    // Without the system's random source no key may be made at all.
    if (n < 0) throw std::runtime_error("getrandom failed");
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string random_hex(std::size_t count) {
  std::vector<unsigned char> bytes(count);
  fill_random(bytes.data(), count);
  return hex(bytes.data(), count);
}

std::string new_key() { return "ohk_" + random_hex(32); }

std::string key_digest(std::string_view key) {
  sha256_ctx context;
  sha256_init(&context);
  // The hash covers the whole text, prefix included.
  sha256_update(&context, key.size(), reinterpret_cast<const std::uint8_t*>(key.data()));
  unsigned char digest[SHA256_DIGEST_SIZE];
  sha256_digest(&context, SHA256_DIGEST_SIZE, digest);
  return hex(digest, SHA256_DIGEST_SIZE);
}

}  // namespace orvex::hub
