#include "utils/system_error_text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace {

// The causes a person can act on are said in Spanish, whether the error came from the
// file system library (generic) or from a system call (system); anything else by number,
// never the C library's English.
TEST(SystemErrorText, CommonCausesInSpanishTheRestByNumber) {
  struct Row {
    int code;
    std::string text;
  };
  const Row rows[] = {
      {ENOTDIR, "una parte de la ruta no es una carpeta"},
      {EACCES, "no hay permiso"},
      {ENOSPC, "no queda espacio en el disco"},
      {EROFS, "el disco es de solo lectura"},
      {EIO, "falló la lectura o escritura del disco"},
      {ETXTBSY, "el archivo está en uso"},
      {ELOOP, "la ruta pasa por un enlace simbólico"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(vokari::system_error_text(std::error_code(row.code, std::generic_category())), row.text) << row.code;
    EXPECT_EQ(vokari::system_error_text(std::error_code(row.code, std::system_category())), row.text) << row.code;
  }
  EXPECT_EQ(vokari::system_error_text(std::error_code(EPROTONOSUPPORT, std::system_category())),
            "error del sistema " + std::to_string(EPROTONOSUPPORT));
}

}  // namespace
