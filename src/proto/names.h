#pragma once
// Cleaning of names that other participants type: display names, which every window
// draws, and file names, which become files in the receiver's downloads folder.

#include <string>
#include <string_view>

namespace vokari::proto {

// At most 32 characters, without control characters, line separators and invisible
// direction, width or joining marks, trimmed; "Invitado" when nothing is left.
std::string clean_display_name(std::string_view name);

// The most bytes a cleaned file name holds: a file system's 255 less what a receiver may
// add to it (the longest suffix of a taken name, "-" and a process id of up to 10 digits,
// and the temporary ".parcial").
inline constexpr std::size_t kMaxFileNameBytes = 236;

// The last path component, without control characters, invisible or line-breaking marks
// and the characters Windows forbids in names, without trailing blanks and dots or leading
// white space; "archivo" when nothing is left. A longer name is cut to 120 characters and
// `kMaxFileNameBytes` bytes, in its stem when its extension is short (at most half of either
// limit), so the extension stays; a cut falls between characters and never separates a
// mark of any script, variation selector, emoji modifier or tag from the character it
// belongs to. A name that is a reserved device name once cut gets a leading "_", within the
// same limits.
std::string safe_file_name(std::string_view name);

// A chat text another participant sent, as it may be shown: its first 2000 characters
// without control characters and invisible direction or width marks, so one person can
// neither reorder nor hide text in another's line.
inline constexpr std::size_t kMaxChatCharacters = 2000;
std::string clean_chat_text(std::string_view text);

}  // namespace vokari::proto
