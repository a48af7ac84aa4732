#pragma once
// CRC8 computed bit by bit, independent of the library's table, so the fuzz targets
// judge the library's results by a model of their own.

#include <cstddef>
#include <cstdint>

inline std::uint8_t model_crc8(const std::uint8_t* bytes, std::size_t count)
{
    std::uint8_t crc = 0;
    for (std::size_t i = 0; i < count; ++i) {
        std::uint8_t b = bytes[i];
        for (int bit = 0; bit < 8; ++bit) {
            const bool mix = ((crc ^ b) & 0x01) != 0;
            crc = static_cast<std::uint8_t>(crc >> 1);
            if (mix) {
                crc ^= 0x8C;
            }
            b = static_cast<std::uint8_t>(b >> 1);
        }
    }
    return crc;
}
