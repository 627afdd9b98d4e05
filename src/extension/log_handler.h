#pragma once
// The tunnel host's log lines: "time=... level=INFO msg=event key=value ...", one line per
// event on a sink, every value's text passed through logvalue::LogValue (the escaping the
// application's log uses too), so free text can never break a line or forge a field.
//
//   base::log::SetDefault(extension::NewLogHandler(base::FdSink(2), base::LogLevel::kInfo));

#include <memory>

#include "base/log.h"

namespace corvane::extension {

std::shared_ptr<base::LogHandler> NewLogHandler(base::LogSink sink, base::LogLevel min_level);

}  // namespace corvane::extension
