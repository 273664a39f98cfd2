// Writes a small MaxMind DB file (GeoIP2 country shape: {"country": {"iso_code": ...}}) for tests.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vintrel::testing {

// networks: (address, prefix length, ISO code). IPv4 networks live in the IPv6 tree at ::a.b.c.d.
inline void write_country_mmdb(
    const std::string& path,
    const std::vector<std::tuple<std::string, unsigned, std::string>>& networks) {
    // One node of the binary search tree, with a link for each value of the next address bit. Node
    // 0 is the root.
    struct Node {
        std::int64_t child[2] = {-1, -1};  // -1 empty, <= -2 data index (-2 - i), else node index
    };
    std::vector<Node> nodes(1);
    std::vector<std::string> codes;
    for (const auto& [text, plen, code] : networks) {
        auto a = boost::asio::ip::make_address(text);
        std::array<std::uint8_t, 16> bits{};
        unsigned prefix = plen;
        if (a.is_v4()) {
            auto b = a.to_v4().to_bytes();
            std::copy(b.begin(), b.end(), bits.begin() + 12);
            prefix += 96;
        } else {
            bits = a.to_v6().to_bytes();
        }
        // Networks with the same code share one data record.
        auto idx = std::find(codes.begin(), codes.end(), code) - codes.begin();
        if (static_cast<std::size_t>(idx) == codes.size()) codes.push_back(code);
        std::int64_t node = 0;
        for (unsigned i = 0; i < prefix; ++i) {
            // Bits are taken from the highest down: i = 0 is the top bit of byte 0, i = 9 is bit 6
            // of byte 1.
            int bit = (bits[i / 8] >> (7 - i % 8)) & 1;
            if (i + 1 == prefix) {
                // Data index 0 is stored as -2 and index 1 as -3, which keeps them apart from -1
                // for empty; -2 - c turns them back.
                nodes[static_cast<std::size_t>(node)].child[bit] = -2 - idx;
                break;
            }
            auto next = nodes[static_cast<std::size_t>(node)].child[bit];
            if (next < 0) {
                nodes.push_back({});
                next = static_cast<std::int64_t>(nodes.size() - 1);
                // The parent is indexed afresh, since push_back may have moved the nodes and left
                // a reference dangling.
                nodes[static_cast<std::size_t>(node)].child[bit] = next;
            }
            node = next;
        }
    }
    // Data section: one {"country": {"iso_code": code}} map per code.
    auto put_str = [](std::string& out, const std::string& s) {
        // The type, 2 for a string, sits in the top three bits and the length in the low five, so
        // "country" starts with 0x47. This short form holds for lengths below 29; the longest key
        // here has 27.
        out.push_back(static_cast<char>((2 << 5) | s.size()));
        out += s;
    };
    std::string data;
    std::vector<std::size_t> offsets;
    for (const auto& c : codes) {
        offsets.push_back(data.size());
        // 0xE1 is type 7, a map, with one entry.
        data.push_back(static_cast<char>(0xE1));
        put_str(data, "country");
        data.push_back(static_cast<char>(0xE1));
        put_str(data, "iso_code");
        put_str(data, c);
    }
    const std::uint32_t node_count = static_cast<std::uint32_t>(nodes.size());
    std::string out;
    auto put24 = [&](std::uint32_t v) {
        out.push_back(static_cast<char>(v >> 16));
        out.push_back(static_cast<char>(v >> 8));
        out.push_back(static_cast<char>(v));
    };
    for (const auto& n : nodes) {
        for (auto c : n.child) {
            if (c == -1)
                put24(node_count);
            else if (c <= -2)
                put24(node_count + 16 +
                      static_cast<std::uint32_t>(offsets[static_cast<std::size_t>(-2 - c)]));
            else
                put24(static_cast<std::uint32_t>(c));
        }
    }
    // These zero bytes separate tree and data; the 16 added to the data links counts them.
    out.append(16, '\0');
    out += data;
    out += "\xAB\xCD\xEFMaxMind.com";
    auto put_uint = [&](int type, std::uint64_t v, int bytes) {
        // Types above 7 do not fit in three bits: they leave them zero and put type - 7 in a
        // second byte, so type 9 with 8 bytes starts 08 02.
        if (type <= 7) {
            out.push_back(static_cast<char>((type << 5) | bytes));
        } else {
            out.push_back(static_cast<char>(bytes));
            out.push_back(static_cast<char>(type - 7));
        }
        for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i)));
    };
    // The count must match the number of key and value pairs written below.
    out.push_back(static_cast<char>((7 << 5) | 9));  // metadata map of nine entries
    put_str(out, "node_count");
    put_uint(6, node_count, 4);
    put_str(out, "record_size");
    put_uint(5, 24, 2);
    put_str(out, "ip_version");
    put_uint(5, 6, 2);
    put_str(out, "database_type");
    put_str(out, "Test-Country");
    put_str(out, "languages");
    out.push_back(0);  // empty array (extended type 11)
    out.push_back(4);
    put_str(out, "binary_format_major_version");
    put_uint(5, 2, 2);
    put_str(out, "binary_format_minor_version");
    put_uint(5, 0, 2);
    put_str(out, "build_epoch");
    put_uint(9, 1700000000, 8);
    put_str(out, "description");
    out.push_back(static_cast<char>(7 << 5));  // empty map
    // The temporary stream is closed at the end of this statement, so the file is complete when
    // the function returns.
    std::ofstream(path, std::ios::binary) << out;
}

}  // namespace vintrel::testing
