// The service's log on standard error: whole lines, safe across threads.
// The line per request is buffered and reaches standard error when the
// flush hook's caller runs FlushLog (the main thread, about 100 ms after the
// first buffered line) or when 32 KiB have gathered, which saves a write
// per request; every other line is written at once, after whatever was
// buffered, so the order stays.
#pragma once

#include <functional>
#include <string>

namespace wux::server {

void LogLine(const std::string& line);
void LogRequestLine(const std::string& line);
void FlushLog();
// Called (under the log's lock: it must only schedule) when a request line
// is buffered with nothing before it; empty: none.
void SetLogFlushHook(std::function<void()> soon);

}  // namespace wux::server
