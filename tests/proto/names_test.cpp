/*
 * Runs tables of input and expected text through the cleaning of display names, chat text and file
 * names, and a table of single code points through joins_previous_character. Cleaning drops
 * control, invisible and direction-changing characters before it counts towards a limit, so hidden
 * characters use up no room. The three differ at the edges: names are trimmed and fall back to
 * Invitado, chat text keeps its outer blanks, and file names fall back to archivo and also avoid
 * device names and a byte limit.
 */
#include "src/proto/names.h"

#include <gtest/gtest.h>

#include <string>

#include "src/proto/unicode.h"

namespace vokari::proto {
namespace {

TEST(CleanDisplayName, Cases) {
  // Some literals in these tables are split after a \x escape because such an escape takes in each
  // hex digit that follows: \x7F directly before an a would be read as one number.
  struct Case {
    const char* what;
    std::string in, out;
  };
  // The order of steps shows in the rows. Dropped characters go first, then 32 are kept, then the
  // end is trimmed again: 29 letters, three blanks and bcd are cut to 29 letters and three blanks,
  // which leaves 29 letters. A hair space inside a name stays, while the neighbouring zero-width
  // space is removed.
  const Case cases[] = {
      {"empty", "", "Invitado"},
      {"three blanks", "   ", "Invitado"},
      {"only zero-width spaces", "\u200B\u200B\u200B", "Invitado"},
      {"plain", "Ana", "Ana"},
      {"40 letters keep 32", std::string(40, 'a'), std::string(32, 'a')},
      {"kept part ends in blanks", std::string(29, 'a') + "   bcd", std::string(29, 'a')},
      {"trimmed both ends", " \t Ana María \u3000", "Ana María"},
      {"override removed", "Ana\u202Egpj.exe", "Anagpj.exe"},
      {"isolates and marks removed", "\u2066A\u200Fn\u2069a\uFEFF", "Ana"},
      {"controls removed",
       "A\x01n\x7F"
       "a\u0085\u009F",
       "Ana"},
      {"accents and emoji stay", "José 😀", "José 😀"},
      {"hair space inside stays", "A\u200Ab", "A\u200Ab"},
      {"invisible and line-breaking characters removed",
       "\u3164A\u061Cn\u2028a\u2029 \u2060M\u2061a\u2062r\u2063\u2064\u3164", "Ana Mar"},
      {"a name of Hangul fillers only", "\u3164\u3164\u3164", "Invitado"},
      {"dropped characters do not count", std::string(10, '\x01') + std::string(32, 'b') + "c", std::string(32, 'b')},
      {"32 multibyte characters",
       [] {
         // Each ñ takes two bytes in UTF-8, so the 32 kept ones are 64 bytes. A limit counted in
         // bytes would stop at 16.
         std::string s;
         for (int i = 0; i < 40; ++i) s += "ñ";
         return s;
       }(),
       [] {
         std::string s;
         for (int i = 0; i < 32; ++i) s += "ñ";
         return s;
       }()},
      {"malformed bytes become U+FFFD",
       "A\xFF"
       "B",
       "A\uFFFD"
       "B"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_display_name(c.in), c.out) << c.what;
}

TEST(CleanChatText, Cases) {
  struct Case {
    const char* what;
    std::string in, out;
  };
  std::string n2001, n2000;
  // 2001 characters are 4002 bytes here, so this limit too is one of characters, not bytes.
  for (int i = 0; i < 2001; ++i) n2001 += "ñ";
  for (int i = 0; i < 2000; ++i) n2000 += "ñ";
  // Removal leaves nothing in place of a character: a line break between uno and dos joins the
  // words. Of the terminal sequence only the escape byte goes, and [2J stays as plain text. A lone
  // C3, the start of a two-byte character, becomes one U+FFFD.
  const Case cases[] = {
      {"2001 characters keep 2000", n2001, n2000},
      {"blanks at both ends stay", "  hola  ", "  hola  "},
      {"override cannot reorder the line",
       "pagar \u202E"
       "0001\u202C a Ana",
       "pagar 0001 a Ana"},
      {"isolates and invisible marks removed",
       "\u2067"
       "a\u200D"
       "b\u2069\uFEFF",
       "ab"},
      {"controls removed, line breaks included", "uno\ndos\r\x1b[2J", "unodos[2J"},
      {"dropped characters do not count", std::string(5, '\x01') + std::string(2000, 'x') + "y",
       std::string(2000, 'x')},
      {"malformed bytes become U+FFFD", "a\xC3", "a\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_chat_text(c.in), c.out) << c.what;
}

// Only the part after the last slash or backslash counts, so a path that ends in one leaves
// nothing and gives archivo. Leading white space goes in its Unicode forms too, but at the end
// just dots and plain blanks are stripped, in any mixture, and an ideographic space stays.
TEST(SafeFileName, Cases) {
  struct Case {
    const char* what;
    std::string in, out;
  };
  // Device names are compared without regard to case, on the part before the first dot and with
  // blanks around it ignored, so COM9.tar.gz and "Con .txt" both get the underscore. The
  // superscripts one to three count as digits, four does not. Invisible characters have to be gone
  // before the comparison, or a filler after con would hide the name.
  const Case cases[] = {
      {"Windows path", "C:\\Users\\ana\\Documentos\\informe.pdf", "informe.pdf"},
      {"relative path up two folders", "../../informe.pdf", "informe.pdf"},
      {"ends in a slash", "carpeta/", "archivo"},
      {"ends in a backslash", "carpeta\\", "archivo"},
      {"forbidden characters", "a:b*c?.txt", "abc.txt"},
      {"quotes and brackets", "\"a<b>c|d\".txt", "abcd.txt"},
      {"dot blank dot dot at the end", "nombre. ..", "nombre"},
      {"three leading blanks", "   nombre.txt", "nombre.txt"},
      {"leading ideographic space", "\u3000nombre.txt", "nombre.txt"},
      {"trailing tab removed as a control", "nombre.txt\t", "nombre.txt"},
      {"trailing ideographic space stays", "nombre\u3000", "nombre\u3000"},
      {"con.txt", "con.txt", "_con.txt"},
      {"Con blank .txt", "Con .txt", "_Con .txt"},
      {"lpt1", "lpt1", "_lpt1"},
      {"COM9.tar.gz", "COM9.tar.gz", "_COM9.tar.gz"},
      {"nul", "NUL", "_NUL"},
      {"aux with extension", "aux.c", "_aux.c"},
      {"prn", "Prn.doc", "_Prn.doc"},
      {"COM0", "com0", "_com0"},
      {"superscript one", "COM\u00B9.txt", "_COM\u00B9.txt"},
      {"superscript two", "lpt\u00B2", "_lpt\u00B2"},
      {"superscript three", "Lpt\u00B3.log", "_Lpt\u00B3.log"},
      {"superscript four is not a device", "COM\u2074.txt", "COM\u2074.txt"},
      {"COM10.txt", "COM10.txt", "COM10.txt"},
      {"CONSOLA.txt", "CONSOLA.txt", "CONSOLA.txt"},
      {"nul_file", "nul_file", "nul_file"},
      {"200 letters keep 120", std::string(200, 'x'), std::string(120, 'x')},
      {"three dots", "...", "archivo"},
      {"empty", "", "archivo"},
      {"only forbidden", "???", "archivo"},
      {"override removed", "foto\u202Egnp.exe", "fotognp.exe"},
      {"hidden file kept", ".bashrc", ".bashrc"},
      {"reserved after path", "x/y\\CON", "_CON"},
      {"stem trimmed before the check", "\u00A0con\u00A0.txt", "_con\u00A0.txt"},
      {"invisible and line-breaking characters removed",
       "a\u061Cb\u2028c\u2029d\u2060e\u2061f\u2062g\u2063h\u2064i\u3164.txt", "abcdefghi.txt"},
      {"a reserved name hidden by a Hangul filler", "con\u3164.txt", "_con.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_file_name(c.in), c.out) << c.what;
}

// Counts copies of s, not bytes or characters: two copies of a letter with two marks are six
// characters.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Long names keep to 120 characters and to the byte budget, cut in the stem so the
// extension stays, between characters, and never between a character and its marks.
TEST(SafeFileName, LongNamesFitTheByteBudget) {
  // The device check has to hold after the cut as well. "con", 117 blanks and x is cut to 120
  // characters, loses its trailing blanks and only then is the bare con that needs the underscore.
  // That underscore counts towards both limits: lpt1 with 116 no-break spaces is exactly 120
  // characters and 236 bytes, so it gives up one space.
  struct Case {
    const char* what;
    std::string in, out;
  };
  // The budget is 236 bytes. With .txt, 232 remain for the stem, room for 77 three-byte
  // characters. A letter with two marks is three characters, so the 116 left by the other limit
  // hold 38 whole groups, and the two characters over are not used for a partial one. An extension
  // that is too long itself is cut like the rest: "a." and 78 characters are 236 bytes.
  const Case cases[] = {
      {"Latin: 120 characters", repeat("a", 300) + ".pdf", repeat("a", 116) + ".pdf"},
      {"CJK: 236 bytes", repeat("\u6587", 100) + ".txt", repeat("\u6587", 77) + ".txt"},
      {"emoji: 236 bytes", repeat("\U0001F600", 70) + ".png", repeat("\U0001F600", 58) + ".png"},
      {"combining marks stay with their letter", repeat("e\u0301\u0301", 60) + ".txt",
       repeat("e\u0301\u0301", 38) + ".txt"},
      {"skin tones stay with their emoji", repeat("\U0001F44D\U0001F3FD", 40), repeat("\U0001F44D\U0001F3FD", 29)},
      {"a 255-byte name", repeat("\u6587", 85), repeat("\u6587", 78)},
      {"255 bytes of Latin", repeat("b", 251) + ".txt", repeat("b", 116) + ".txt"},
      {"an extension too long to keep is cut with the rest", "a." + repeat("\u6587", 100), "a." + repeat("\u6587", 78)},
      {"a cut ending in blanks loses them", repeat("c", 118) + "   " + repeat("d", 10), repeat("c", 118)},
      {"a reserved name keeps its mark", "con." + repeat("\u6587", 100) + ".txt",
       "_con." + repeat("\u6587", 75) + ".txt"},
      {"exactly at the budget stays", repeat("\u6587", 77) + ".abcd", repeat("\u6587", 77) + ".abcd"},
      {"a cut that leaves a bare device name", "con" + std::string(117, ' ') + "x", "_con"},
      {"a cut that leaves a device name and blanks before the extension", "aux" + repeat("\u3000", 200) + ".txt",
       "_aux" + repeat("\u3000", 76) + ".txt"},
      {"a reserved name at both limits stays within them", "lpt1" + repeat("\u00A0", 116),
       "_lpt1" + repeat("\u00A0", 115)},
      {"Devanagari vowel signs stay with their consonant", repeat("\u0915\u093F", 50) + ".txt",
       repeat("\u0915\u093F", 38) + ".txt"},
      {"Hebrew points stay with their letter", "x" + repeat("\u05D0\u05B8", 70) + ".txt",
       "x" + repeat("\u05D0\u05B8", 57) + ".txt"},
      {"Arabic vowel marks stay with their letter", "x" + repeat("\u0628\u064E", 70) + ".txt",
       "x" + repeat("\u0628\u064E", 57) + ".txt"},
      {"an enclosing mark stays with its digit", repeat("1\u20E3", 70), repeat("1\u20E3", 59)},
      {"flag tags stay with their emoji", repeat("\U0001F3F4\U000E0067\U000E0062\U000E007F", 20),
       repeat("\U0001F3F4\U000E0067\U000E0062\U000E007F", 14)},
  };
  for (const auto& c : cases) {
    const std::string got = safe_file_name(c.in);
    EXPECT_EQ(got, c.out) << c.what;
    // Ties the numbers worked out by hand in the table to the constant, so a lowered budget fails
    // here even where the text still matches.
    EXPECT_LE(got.size(), kMaxFileNameBytes) << c.what;
  }
}

// Marks are judged by category, whatever their block: the edges of the ranges, marks of
// scripts outside the combining blocks, and letters and symbols between them.
TEST(JoinsPreviousCharacter, MarksOfEveryScript) {
  struct Case {
    char32_t cp;
    bool joins;
  };
  // Neighbours on both sides of an edge pin each range: 0x036F joins and 0x0370 does not, 0x1F3FA
  // does not and 0x1F3FB does. Skin tones and flag tags join although Unicode does not class them
  // as marks. 0x0E32 is written as a vowel sign but classed as a letter, so it stays on its own.
  const Case cases[] = {
      {U'a', false},    {0x02FF, false}, {0x0300, true},    {0x036F, true},   {0x0370, false}, {0x0483, true},
      {0x0488, true},   {0x05B8, true},  {0x05D0, false},   {0x064E, true},   {0x0628, false}, {0x093D, false},
      {0x093E, true},   {0x093F, true},  {0x0915, false},   {0x0E31, true},   {0x0E32, false}, {0x20DD, true},
      {0x1F3FA, false}, {0x1F3FB, true}, {0x1F3FF, true},   {0x1F400, false}, {0xFE0F, true},  {0xFE10, false},
      {0xE001F, false}, {0xE0020, true}, {0xE007F, true},   {0xE0080, false}, {0xE01EF, true}, {0xE01F0, false},
      {0x1D165, true},  {0x1E94A, true}, {0x10FFFF, false}, {0, false},
  };
  for (const auto& c : cases) {
    // The cast gives the stream a plain number to print in hex; a char32_t is not printed as one.
    EXPECT_EQ(joins_previous_character(c.cp), c.joins) << std::hex << static_cast<unsigned>(c.cp);
  }
}

}  // namespace
}  // namespace vokari::proto
