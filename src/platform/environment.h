// The process's environment and small files it reads at start.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// The value of the environment variable `name`, or nullopt when it is unset. Any thread,
// while nothing changes the environment.
std::optional<std::string> environmentValue(std::string_view name);

// The whole of a small file: nullopt when it does not exist. Raises "Cannot read file '" +
// path + "': " + the system's reason when it exists but cannot be read (no permission,
// or not a regular file: a folder, a FIFO, a device), and "File '" + path + "' is larger than N
// bytes" past limit, without reading further.
std::optional<std::string> readSmallFile(const std::string& path, std::size_t limit);
