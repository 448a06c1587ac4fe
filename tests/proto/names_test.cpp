#include "src/proto/names.h"

#include <gtest/gtest.h>

#include <string>

namespace vokari::proto {
namespace {

TEST(CleanDisplayName, Cases) {
  struct Case {
    const char* what;
    std::string in, out;
  };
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
      {"controls removed", "A\x01n\x7F" "a\u0085\u009F", "Ana"},
      {"accents and emoji stay", "José 😀", "José 😀"},
      {"hair space inside stays", "A\u200Ab", "A\u200Ab"},
      {"dropped characters do not count", std::string(10, '\x01') + std::string(32, 'b') + "c", std::string(32, 'b')},
      {"32 multibyte characters", [] { std::string s; for (int i = 0; i < 40; ++i) s += "ñ"; return s; }(),
       [] { std::string s; for (int i = 0; i < 32; ++i) s += "ñ"; return s; }()},
      {"malformed bytes become U+FFFD", "A\xFF" "B", "A\uFFFD" "B"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_display_name(c.in), c.out) << c.what;
}

TEST(CleanChatText, Cases) {
  struct Case {
    const char* what;
    std::string in, out;
  };
  std::string n2001, n2000;
  for (int i = 0; i < 2001; ++i) n2001 += "ñ";
  for (int i = 0; i < 2000; ++i) n2000 += "ñ";
  const Case cases[] = {
      {"2001 characters keep 2000", n2001, n2000},
      {"blanks at both ends stay", "  hola  ", "  hola  "},
      {"override cannot reorder the line", "pagar \u202E" "0001\u202C a Ana", "pagar 0001 a Ana"},
      {"isolates and invisible marks removed", "\u2067" "a\u200D" "b\u2069\uFEFF", "ab"},
      {"controls removed, line breaks included", "uno\ndos\r\x1b[2J", "unodos[2J"},
      {"dropped characters do not count", std::string(5, '\x01') + std::string(2000, 'x') + "y", std::string(2000, 'x')},
      {"malformed bytes become U+FFFD", "a\xC3", "a\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_chat_text(c.in), c.out) << c.what;
}

TEST(SafeFileName, Cases) {
  struct Case {
    const char* what;
    std::string in, out;
  };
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
  };
  for (const auto& c : cases) EXPECT_EQ(safe_file_name(c.in), c.out) << c.what;
}

}  // namespace
}  // namespace vokari::proto
