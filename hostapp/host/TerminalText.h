// Text on its way to a terminal. Much of what vanto-host prints comes from outside: directory
// entries, URLs, reasons, property documents, server names. Control characters in it would
// move the cursor, retitle the window or forge whole lines, so every readable line is shown
// the way git and ls show names: printable UTF-8 as it is, everything else as an escape.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vanto::hostapp {

// strText with every control character (C0, DEL, C1), every line or paragraph separator and
// bidirectional override (which reorder what a line seems to say) and every byte of invalid
// UTF-8 written as an escape: "\n", "\r", "\t", "\e", "\xNN" for other bytes below 0x80 and
// for invalid bytes, "\uNNNN" for the rest. A text without any of them comes back unchanged.
std::string EscapeForTerminal(std::string_view strText);

// A JSON text (one --json record) with the same characters written as JSON escapes
// ("\uNNNN"), and every byte of invalid UTF-8 as "\ufffd". They can only stand inside its
// strings (JSON's own syntax is plain ASCII), where the escape means the same character: the
// record's meaning is unchanged, but a reader that shows it raw meets nothing that reorders or
// splits its lines. Whatever part of the record the text came from (a property document, the
// P2P list, a log line), it is escaped all the same.
std::string EscapeForJsonRecord(std::string_view strJson);

// The code point of the UTF-8 sequence that begins at strText[i], in *pCode, and the
// sequence's length; 0 when no valid sequence begins there (a stray continuation byte, an
// overlong form, a surrogate, a value past U+10FFFF, a sequence cut short).
std::size_t DecodeUtf8(std::string_view strText, std::size_t i, unsigned long* pCode);

}  // namespace vanto::hostapp
