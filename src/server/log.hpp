// The service's log on standard error: whole lines, safe across threads.
// The line per request is buffered and reaches standard error within about
// 100 ms (FlushLog, called by the main loop) or when 32 KiB have gathered,
// which saves a write per request; every other line is written at once,
// after whatever was buffered, so the order stays.
#pragma once

#include <string>

namespace wux::server {

void LogLine(const std::string& line);
void LogRequestLine(const std::string& line);
void FlushLog();

}  // namespace wux::server
