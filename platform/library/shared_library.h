#pragma once
// Shared libraries opened while the program runs, for facilities that only some calls
// need, so that starting the program does not load them and everything they pull in.

#include <expected>
#include <string>
#include <utility>

namespace vokari::platform {

// An opened shared library; closed when dropped. One that other code may still call
// into is kept for the process's lifetime instead.
class SharedLibrary {
 public:
  // Opens the library by file name (`libfoo.so.1`, searched where the system searches),
  // its symbols resolved at once so that a missing one fails here rather than in a later
  // call. The error names the library and says why.
  static std::expected<SharedLibrary, std::string> open(const std::string& file_name);

  SharedLibrary(SharedLibrary&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  SharedLibrary& operator=(SharedLibrary&& other) noexcept;
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;
  ~SharedLibrary();

  // The address of `name` in this library or the ones it needs; null when neither has it.
  void* symbol(const char* name) const;

 private:
  explicit SharedLibrary(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

// A library opened for the rest of the process (other code may call into it until the very
// end), with its table of function pointers.
template <class Functions>
struct LibraryTable {
  SharedLibrary library;
  Functions functions;
};

// Opens `file_name` and fills its table: `fill(library, functions)` gives the name of the
// first symbol the library lacks, or null. `failure` leads the error of a library that
// does not open; a missing symbol is named with the library.
template <class Functions, class Fill>
std::expected<const LibraryTable<Functions>*, std::string> open_library_table(const char* file_name,
                                                                              const std::string& failure, Fill fill) {
  auto library = SharedLibrary::open(file_name);
  if (!library) return std::unexpected(failure + library.error());
  auto* table = new LibraryTable<Functions>{std::move(*library), {}};
  if (const char* missing = fill(table->library, table->functions)) {
    delete table;
    return std::unexpected(std::string(file_name) + ": falta " + missing);
  }
  return table;
}

}  // namespace vokari::platform
