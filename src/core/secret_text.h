// A secret (a game password) kept for this run only: the one lasting copy lives in
// libsodium's guarded memory, locked out of swap and left out of core dumps where the
// platform allows, and wiped when it is replaced, cleared or destroyed.
//
// Threads: one object belongs to one thread (or to callers holding one lock).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

class SecretText {
 public:
  // The longest secret kept; a longer one is not kept (empty() stays true).
  static constexpr std::size_t kCapacity = 1024;

  SecretText() = default;
  ~SecretText();
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;

  // Keeps a copy of text. Raises std::bad_alloc when the guarded memory cannot be had.
  void assign(std::string_view text);
  void clear();
  bool empty() const { return size_ == 0; }
  // Valid until the next assign() or clear().
  std::string_view view() const { return {data_, size_}; }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
};

// Overwrites every byte a string ever held in its current buffer, then empties it. For
// buffers that carried a secret on its way.
void wipeString(std::string& text);
// Overwrites size bytes at data.
void wipeBytes(char* data, std::size_t size);
// Appends text to `to`, which may hold a secret: when `to` must grow, its new storage is
// taken by hand and the old one wiped before it is given back.
void appendWiping(std::string& to, std::string_view text);
