#pragma once
// Sanitisers for text that came from stored sessions or from the user, so that it cannot steer the
// terminal: control and direction-changing characters become U+FFFD.

#include <string>
#include <string_view>

namespace agent_memory {

// Keeps tab and line feed; replaces the other C0 and C1 controls, U+061C, U+200B..U+200F,
// U+202A..U+202E, U+2060..U+2069 and U+FEFF with U+FFFD. Ill-formed UTF-8 also becomes U+FFFD.
std::string sanitize_display_text(std::string_view text);

// sanitize_display_text, then every tab and line feed as one space.
std::string single_line_text(std::string_view text);

}  // namespace agent_memory
