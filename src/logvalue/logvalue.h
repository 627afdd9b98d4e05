#pragma once
// Free text made safe for one key=value argument of a log line, shared by the desktop
// application and the tunnel host. A value can then never split the line, forge another
// key=value pair or hide characters.
//
//   logger.Info("vpn.settings_push.rejected", {{"reply", reply}});   // loggers call it for you
//   std::string v = logvalue::LogValue(err.Message());

#include <string>
#include <string_view>

namespace corvane::logvalue {

// The text unchanged unless it is empty or holds a space, '=', '"', an ASCII control character
// or a character that is not printable (Unicode categories Cc, Cf, Cs, Co, Cn, Zs, Zl, Zp);
// such a text comes back in double quotes with C-style escapes (\a \b \t \n \v \f \r \" \\)
// and \xNN, \uNNNN or \UNNNNNNNN for the other characters that are not printable. Bytes that
// are not valid UTF-8 count as not printable and are written \xNN each. Pure and thread-safe.
std::string LogValue(std::string_view text);
// The same, appended to out.
void AppendLogValue(std::string& out, std::string_view text);

// Whether a code point is written as it is inside a quoted value.
bool IsPrintable(char32_t c) noexcept;

}  // namespace corvane::logvalue
