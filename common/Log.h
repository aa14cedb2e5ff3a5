// The log: one line per call, to the log file and to every sink.
//
// File line form: "YYYY-MM-DD HH:MM:SS.mmm [tid] text\n", local time, UTF-8, appended with
// one write(2) so that lines of concurrent writers (threads or processes) never interleave.
// Control characters in the text are written escaped ("\n" as the two characters \ n), so
// one call is always one line and no text can forge a line of its own. A log that can't be
// opened loses the line silently: logging never fails its caller.
#pragma once

#include <string>
#include <string_view>

#include "Settings.h"

namespace vanto::common {

// Writes one line. Any thread; never throws; blocks only for the write and the sinks.
void EmitLogLine(std::u16string_view strText) noexcept;

// LumoFunction::RemoveLogSink, telling whether the id was one that was added. May throw.
bool RemoveLogSinkById(int nId);

// The log file's path: the "LogFile" setting, else $XDG_STATE_HOME/vanto/vanto.log, else
// ~/.local/state/vanto/vanto.log. Empty when there is no home directory.
std::string ResolveLogPath(const tagSettingsSnapshot& settings);

}  // namespace vanto::common
