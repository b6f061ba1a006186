#pragma once
// The web assets compiled into a program: one entry per file of the product's
// front-end folder, by path with a leading "/", bytes stored as they are.
#include <cstddef>
#include <span>
#include <string_view>

namespace orv::manifest {

struct Asset {
    std::string_view path;
    const unsigned char* data = nullptr;
    std::size_t size = 0;
};

struct AssetTable {
    std::span<const Asset> entries;

    // The entry for `path` ("/index.html"), or nullptr.
    const Asset* find(std::string_view path) const {
        for (const Asset& a : entries)
            if (a.path == path) return &a;
        return nullptr;
    }
};

// The table a program embeds (generated at build time by orv_embed_assets).
const AssetTable& embedded_assets();

}  // namespace orv::manifest
