// Writes a synthetic firmware image: a small header naming the model and
// version, then deterministic pseudo-random bytes, `size` bytes in all.
// Usage: make_image OUTPUT SIZE MODEL VERSION
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s OUTPUT SIZE MODEL VERSION\n", argv[0]);
        return 2;
    }
    const long size = std::strtol(argv[2], nullptr, 10);
    if (size < 0 || size > (16 << 20)) {
        std::fprintf(stderr, "make_image: bad size %s\n", argv[2]);
        return 2;
    }
    std::vector<uint8_t> image(static_cast<size_t>(size));
    const std::string header = std::string("VELK-SYNTHETIC ") + argv[3] + " " + argv[4];
    uint32_t x = 0x9E3779B9u;
    for (size_t i = 0; i < image.size(); ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        image[i] = i < header.size() ? static_cast<uint8_t>(header[i]) : static_cast<uint8_t>(x);
    }
    std::FILE* out = std::fopen(argv[1], "wb");
    if (!out || std::fwrite(image.data(), 1, image.size(), out) != image.size() ||
        std::fclose(out) != 0) {
        std::fprintf(stderr, "make_image: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
