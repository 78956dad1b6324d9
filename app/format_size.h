// format_size.h - byte counts for people: "1023 B", "1.0 KiB", ... "GiB".
#pragma once
#include <cstdint>
#include <string>

std::string format_size(uint64_t bytes);
