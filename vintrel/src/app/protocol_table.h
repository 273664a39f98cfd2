// The row of a protocol in an inbound or outbound manager's protocol table.
#pragma once

#include <algorithm>
#include <string_view>

namespace vintrel::app {

// Names compare exactly: case matters. Null when the table has no such protocol.
template <class Table>
const typename Table::value_type* find_protocol(const Table& table, std::string_view name) {
    auto it = std::ranges::find(table, name, &Table::value_type::name);
    return it == table.end() ? nullptr : &*it;
}

}  // namespace vintrel::app
