#pragma once
// How text that came from outside the process is shown in a log line or on a terminal: it can never
// end the line it stands in, move the cursor or change colours, and it has a length limit.
//
// Escaped: the C0 controls (line feed as \n, carriage return as \r, tab as \t, the rest as \xNN),
// DEL (\x7F), the C1 controls (\uNNNN), the Unicode line and paragraph separators and the
// bidirectional embedding, override and isolate marks (\uNNNN), and every byte that is not part of
// well-formed UTF-8 (\xNN). Everything else stays as it is, backslashes too.

#include <cstddef>
#include <string>
#include <string_view>

namespace plat {

// The longest line a log sink writes and the longest line of an error printed on the terminal.
inline constexpr std::size_t kShownLineLimit = 8192;
// The longest piece of a peer's text (an answer body, a server's error message) quoted inside one
// of our messages.
inline constexpr std::size_t kQuotedTextLimit = 2048;

// The mark that ends a text cut from one of `whole_bytes` bytes: " [cut: N bytes in all]".
std::string cut_mark(std::size_t whole_bytes);

// `text` on one line, escaped as above. When the escaped form is longer than `max_bytes`, it is cut
// at a character boundary at or below `max_bytes` and the mark " [cut: N bytes in all]" (N the size
// of `text`) is appended.
std::string shown_text(std::string_view text, std::size_t max_bytes = kShownLineLimit);

// The same for text whose own line feeds are meant (a message of ours over several lines): the line
// feeds stay, and every line is shown as `shown_text` shows one.
std::string shown_lines(std::string_view text, std::size_t max_line_bytes = kShownLineLimit);

}  // namespace plat
