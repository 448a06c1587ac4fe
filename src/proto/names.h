#pragma once
// Cleaning of names that other participants type: display names, which every window
// draws, and file names, which become files in the receiver's downloads folder.

#include <string>
#include <string_view>

namespace vokari::proto {

// At most 32 characters, without control characters and invisible direction or width
// marks, trimmed; "Invitado" when nothing is left.
std::string clean_display_name(std::string_view name);

// The last path component, at most 120 characters, without control characters,
// invisible marks and the characters Windows forbids in names, without trailing blanks
// and dots or leading white space; reserved device names get a leading "_"; "archivo"
// when nothing is left.
std::string safe_file_name(std::string_view name);

// A chat text another participant sent, as it may be shown: its first 2000 characters
// without control characters and invisible direction or width marks, so one person can
// neither reorder nor hide text in another's line.
inline constexpr std::size_t kMaxChatCharacters = 2000;
std::string clean_chat_text(std::string_view text);

}  // namespace vokari::proto
