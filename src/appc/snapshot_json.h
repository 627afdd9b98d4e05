#pragma once
// Reading the snapshot documents as Go's decoder reads a struct: member names match without
// regard to case, unknown members are ignored, missing or null members leave the zero value,
// and a member of the wrong type fails the whole document.

#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/netip.h"

namespace corvane::appc::detail {

// Calls fn(key, value) for each member whose value is not null. A member that matches no
// name is skipped by the caller.
base::Error ForEachMember(
    const boost::json::value& v, std::string_view what,
    const std::function<base::Error(std::string_view key, const boost::json::value&)>& fn);
bool KeyIs(std::string_view key, std::string_view name);

base::Error ReadInt(const boost::json::value& v, std::string_view field, std::int64_t& out);
base::Error ReadUint32(const boost::json::value& v, std::string_view field, std::uint32_t& out);
base::Error ReadString(const boost::json::value& v, std::string_view field, std::string& out);
// "" is the unset address or prefix.
base::Error ReadAddr(const boost::json::value& v, std::string_view field, base::Addr& out);
base::Error ReadPrefix(const boost::json::value& v, std::string_view field, base::Prefix& out);
base::Error ReadTime(const boost::json::value& v, std::string_view field,
                     std::chrono::system_clock::time_point& out);
base::Error ForEachElement(const boost::json::value& v, std::string_view field,
                           const std::function<base::Error(const boost::json::value&)>& fn);

}  // namespace corvane::appc::detail
