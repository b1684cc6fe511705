/*
 * Keeps a SecretText's bytes in one kCapacity buffer from sodium_malloc, taken at the first assign
 * that fits and reused afterwards, and zeroes the whole buffer on every clear, assign and
 * destruction. The free functions wipe std::string storage, and appendWiping grows a string by
 * copying into a new buffer and wiping the old one before it is released.
 */
#include "core/secret_text.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <new>

SecretText::~SecretText() {
  clear();
  sodium_free(data_);
}

void SecretText::assign(std::string_view text) {
  clear();
  // clear() has already run, so a text over kCapacity leaves the object empty rather than keeping
  // the old secret.
  if (text.size() > kCapacity) return;
  if (data_ == nullptr) {
    if (sodium_init() < 0) throw std::bad_alloc();
    // Guarded pages, locked and kept out of core dumps by libsodium.
    data_ = static_cast<char*>(sodium_malloc(kCapacity));
    if (data_ == nullptr) throw std::bad_alloc();
  }
  std::memcpy(data_, text.data(), text.size());
  size_ = text.size();
}

void SecretText::clear() {
  if (data_ != nullptr) sodium_memzero(data_, kCapacity);
  size_ = 0;
}

void wipeString(std::string& text) {
  // Bytes past size() may still hold an older, longer content.
  text.resize(text.capacity());
  sodium_memzero(text.data(), text.size());
  text.clear();
}

void appendWiping(std::string& to, std::string_view text) {
  if (to.size() + text.size() > to.capacity()) {
    std::string grown;
    // Doubling keeps repeated appends cheap: capacity 16, size 10, text 20 reserves max(32, 30) =
    // 32.
    grown.reserve(std::max(2 * to.capacity(), to.size() + text.size()));
    grown.append(to);
    wipeString(to);
    to.swap(grown);
  }
  to.append(text);
}

void wipeBytes(char* data, std::size_t size) {
  sodium_memzero(data, size);
}
